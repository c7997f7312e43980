#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "common/dns/message.h"
#include "common/dns/upstream.h"

#include <ldns/ldns.h>

namespace vek::dns {
namespace {

TEST(DnsMessage, QueryRoundTripKeepsHeaderQuestionAndEdns) {
  Message q = Message::NewQuery("Example.COM", TypeA);
  q.SetId(0x1234);
  q.SetCheckingDisabled(true);
  q.SetEdnsUdpSize(4096);
  q.SetEdnsOption({65001, {1, 2, 3, 4}});
  q.SetEdnsOption({65002, {}});
  auto wire = q.Pack();
  ASSERT_TRUE(wire) << wire.error().Message();

  auto back = Message::Parse(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Id(), 0x1234);
  EXPECT_FALSE(back->Response());
  EXPECT_TRUE(back->RecursionDesired());
  EXPECT_TRUE(back->CheckingDisabled());
  ASSERT_EQ(back->QuestionCount(), 1u);
  EXPECT_EQ(back->FirstQuestion()->Name, "Example.COM.");  // letters as received
  EXPECT_EQ(back->FirstQuestion()->Type, TypeA);
  EXPECT_TRUE(back->HasEdns());
  EXPECT_EQ(back->EdnsUdpSize(), 4096);
  std::vector<EdnsOption> want{{65001, {1, 2, 3, 4}}, {65002, {}}};
  EXPECT_EQ(back->EdnsOptions(), want);

  // Replacing an option keeps the others; a changed size survives packing.
  back->SetEdnsOption({65001, {9}});
  back->SetEdnsUdpSize(1232);
  auto again = Message::Parse(*back->Pack());
  ASSERT_TRUE(again);
  want[0].Data = {9};
  EXPECT_EQ(again->EdnsOptions(), want);
  EXPECT_EQ(again->EdnsUdpSize(), 1232);

  // A copy keeps the options (the upstream tasks send copies).
  Message copy = *again;
  auto copied = Message::Parse(*copy.Pack());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->EdnsOptions(), want);

  again->RemoveEdns();
  auto plain = Message::Parse(*again->Pack());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->HasEdns());
}

TEST(DnsMessage, ReplySectionsAndRewrite) {
  Message q = Message::NewQuery("www.example.com.", TypeA);
  Message r = NewReply(q, RcodeSuccess);
  EXPECT_TRUE(r.Response());
  EXPECT_EQ(r.Id(), q.Id());
  for (const char* rr : {"www.example.com. 60 IN CNAME edge.example.net.", "edge.example.net. 60 IN A 192.0.2.1",
                         "edge.example.net. 60 IN A 192.0.2.2"}) {
    auto rec = Record::FromString(rr);
    ASSERT_TRUE(rec) << rr;
    r.AddRecord(Section::Answer, *rec);
  }
  auto wire = r.Pack();
  ASSERT_TRUE(wire);
  auto back = Message::Parse(*wire);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Count(Section::Answer), 3u);

  // Keep the A records under the question's name.
  std::vector<Record> kept;
  for (auto& rec : back->Answer()) {
    if (rec.Type() != TypeA) continue;
    ASSERT_FALSE(rec.SetOwner("www.example.com"));
    kept.push_back(rec);
  }
  back->SetRecords(Section::Answer, kept);
  auto out = Message::Parse(*back->Pack());
  ASSERT_TRUE(out);
  auto ans = out->Answer();
  ASSERT_EQ(ans.size(), 2u);
  EXPECT_EQ(ans[0].Owner(), "www.example.com.");
  EXPECT_EQ(FindIP(ans[1].String()).value_or(""), "192.0.2.2");
}

TEST(DnsMessage, ParseRefusesBrokenWire) {
  Message q = Message::NewQuery("example.com", TypeAAAA);
  auto wire = *q.Pack();
  for (size_t cut : {size_t(0), size_t(5), wire.size() - 1}) {
    std::vector<uint8_t> part(wire.begin(), wire.begin() + cut);
    EXPECT_FALSE(Message::Parse(part)) << "cut at " << cut;
  }
  // A compression pointer that points at itself.
  std::vector<uint8_t> loop = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};
  EXPECT_FALSE(Message::Parse(loop));

  // A TSIG record that others follow, two of them (the library would lose
  // the first one's memory), also when the message is cut after them; one
  // TSIG, last, is taken.
  const std::vector<uint8_t> tsig = {0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 0};  // root, TSIG, ANY, ttl 0, no data
  auto withTSIG = [&](int count, uint8_t arcount) {
    std::vector<uint8_t> m = {0x12, 0x34, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, arcount};
    for (int i = 0; i < count; ++i) m.insert(m.end(), tsig.begin(), tsig.end());
    return m;
  };
  auto two = Message::Parse(withTSIG(2, 2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "unpack dns message: a TSIG record that is not the last");
  EXPECT_FALSE(Message::Parse(withTSIG(2, 3)));
  EXPECT_TRUE(Message::Parse(withTSIG(1, 1)));

  // Record data the type's fields do not fill exactly: the library would
  // read the next record from inside this one. An A record of 4 bytes, and
  // an empty one, are taken; one of 2 bytes the library refuses itself.
  auto withA = [](std::vector<uint8_t> rdata) {
    std::vector<uint8_t> m = {0x12, 0x34, 0x80, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    const std::vector<uint8_t> head = {0, 0, 1, 0, 1, 0, 0, 0, 60};  // root, A, IN, ttl 60
    m.insert(m.end(), head.begin(), head.end());
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
    // A second, well-formed record behind it.
    const std::vector<uint8_t> next = {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    m.insert(m.end(), next.begin(), next.end());
    return m;
  };
  auto longer = Message::Parse(withA({192, 0, 2, 7, 0, 250}));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), "unpack dns message: record data that does not fill its stated length");
  EXPECT_FALSE(Message::Parse(withA({192, 0})));
  for (std::vector<uint8_t> rdata : {std::vector<uint8_t>{192, 0, 2, 7}, {}}) {
    auto good = Message::Parse(withA(rdata));
    ASSERT_TRUE(good) << rdata.size() << " bytes";
    EXPECT_EQ(good->Count(Section::Answer), 2u);
  }
}

// The whole response code: BADVERS (16) is 0 in the header and 1 in the OPT
// record's upper bits; one of 16 or more brings an OPT record with it.
TEST(DnsMessage, ExtendedRcodeAndEdnsVersion) {
  Message q = Message::NewQuery("a.test", TypeA);
  struct Case {
    const char* name;
    bool withOpt;
    int rcode;
    bool wantOpt;
  } cases[] = {
      {"BADVERS with an OPT record", true, RcodeBadVersion, true},
      {"BADVERS without one adds it", false, RcodeBadVersion, true},
      {"FORMERR with an OPT record", true, RcodeFormatError, true},
      {"NXDOMAIN without one adds none", false, RcodeNameError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message r = NewReply(q, RcodeSuccess);
    if (c.withOpt) r.SetEdnsUdpSize(1232);
    r.SetExtendedRcode(c.rcode);
    auto wire = r.Pack();
    ASSERT_TRUE(wire) << wire.error().Message();
    EXPECT_EQ((*wire)[3] & 0x0f, c.rcode & 0x0f);
    auto back = Message::Parse(*wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->HasEdns(), c.wantOpt);
    EXPECT_EQ(back->ExtendedRcode(), c.rcode);
    EXPECT_EQ(back->Rcode(), c.rcode & 0x0f);
    EXPECT_EQ(back->EdnsVersion(), 0);
    if (c.wantOpt) {
      // The OPT record ends the message: its TTL field begins with the
      // upper bits of the code, then the version.
      ASSERT_GE(wire->size(), 11u);
      EXPECT_EQ((*wire)[wire->size() - 6], c.rcode >> 4);
    }
  }
  // A query's version as sent.
  q.SetEdnsUdpSize(1232);
  ldns_pkt_set_edns_version(q.raw(), 2);
  auto back = Message::Parse(*q.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->EdnsVersion(), 2);
  EXPECT_EQ(back->ExtendedRcode(), 0);
}

// OPT records counted on the wire, in every section: the library keeps one
// of the additional section's and loses the others.
TEST(DnsMessage, SeveralOptRecordsOnTheWire) {
  const std::vector<uint8_t> opt = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};  // root, OPT, 1232, no data
  const std::vector<uint8_t> a = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  auto msg = [](uint8_t an, uint8_t ns, uint8_t ar, std::vector<std::vector<uint8_t>> records) {
    std::vector<uint8_t> m = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, an, 0, ns, 0, ar,
                              1,    'a',  4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
    for (const auto& r : records) m.insert(m.end(), r.begin(), r.end());
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    bool want;
  } cases[] = {
      {"none", msg(0, 0, 0, {}), false},
      {"one", msg(0, 0, 1, {opt}), false},
      {"one beside an address", msg(1, 0, 1, {a, opt}), false},
      {"one and an address in the additional section", msg(0, 0, 2, {a, opt}), false},
      {"two in the additional section", msg(0, 0, 2, {opt, opt}), true},
      {"one in the authority section, one in the additional", msg(0, 1, 1, {opt, opt}), true},
      {"one in the answers, one in the authority section", msg(1, 1, 0, {opt, opt}), true},
      {"a second one past the counts", msg(0, 0, 1, {opt, opt}), false},
      {"a second one cut short", msg(0, 0, 2, {opt, {0, 0, 41, 0x04}}), false},
      {"a header that counts two records, alone", {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 2}, false},
      {"shorter than a header", {0x12, 0x34, 0x01}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasSeveralOptRecords(c.wire), c.want) << c.name;
  auto merged = Message::Parse(msg(0, 0, 2, {opt, opt}));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->HasEdns());
  EXPECT_EQ(merged->Count(Section::Additional), 0u);
}

TEST(DnsFindIP, Table) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: "no ip found"
  } cases[] = {
      {"example.com.\t60\tIN\tA\t192.0.2.7", "192.0.2.7"},
      {"example.com.\t60\tIN\tAAAA\t2001:db8::7", "2001:db8::7"},
      {"example.com.\t60\tIN\tCNAME\tother.example.", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    auto got = FindIP(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), "no ip found");
    }
  }
  // The text form of a parsed record, as the proxy logs it.
  auto rec = Record::FromString("h.example. 30 IN AAAA 2001:db8::1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(FindIP(rec->String()).value_or(""), "2001:db8::1");
}

TEST(DnsSkipRetry, Table) {
  Message q = Message::NewQuery("a.example", TypeHTTPS);
  Message nx = NewReply(q, RcodeNameError);
  Message sf = NewReply(q, RcodeServerFailure);
  EXPECT_TRUE(skipRetry(&nx, errors::New("x")));
  EXPECT_FALSE(skipRetry(&sf, errors::New("x")));
  EXPECT_FALSE(skipRetry(nullptr, errors::New("read: timeout error")));
  EXPECT_TRUE(skipRetry(nullptr, errors::New("dns: overflow unpacking SVCB")));
  EXPECT_FALSE(skipRetry(nullptr, errors::Error{}));
}

TEST(DnsAddress, CanonicalFormsAgree) {
  EXPECT_EQ(CanonicalAddress("[2001:DB8:0::1]:853"), "[2001:db8::1]:853");
  EXPECT_EQ(CanonicalAddress("[::ffff:192.0.2.1]:853"), "192.0.2.1:853");
  EXPECT_EQ(CanonicalAddress("192.0.2.1:53"), "192.0.2.1:53");
  EXPECT_EQ(CanonicalAddress("dns.example:853"), "dns.example:853");
  EXPECT_FALSE(SplitHostPort("2001:db8::1:853"));
  EXPECT_FALSE(SplitHostPort("192.0.2.1"));
  EXPECT_FALSE(SplitHostPort("192.0.2.1:99999"));
}

}  // namespace
}  // namespace vek::dns

// The question's name is read on every query: its text must be exactly what
// the library's printer makes of it, for any bytes a client may put in a
// label.
TEST(DnsMessage, NameTextIsTheLibrarysPresentationOfAnyName) {
  auto same = [](const std::vector<uint8_t>& wire) {
    ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
    ASSERT_NE(rdf, nullptr);
    char* want = ldns_rdf2str(rdf);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(vek::dns::NameText(rdf), want) << testing::PrintToString(wire);
    std::free(want);
    ldns_rdf_deep_free(rdf);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  const Case cases[] = {
      {"root", {0}},
      {"plain", {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}},
      {"escaped punctuation", {6, '.', ';', '(', ')', '\\', '"', 0}},
      {"space, control, high bytes", {5, ' ', 0, 0x7f, 0x80, 0xff, 1, '@', 0}},
      {"longest label", [] {
         std::vector<uint8_t> w{63};
         w.insert(w.end(), 63, 'a');
         w.push_back(0);
         return w;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    same(c.wire);
  }
  // Every byte value, in names of random labels.
  std::mt19937 gen(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> w;
    const int labels = 1 + static_cast<int>(gen() % 4);
    for (int l = 0; l < labels; ++l) {
      const uint8_t len = 1 + gen() % 20;
      w.push_back(len);
      for (int i = 0; i < len; ++i) w.push_back(static_cast<uint8_t>(gen()));
    }
    w.push_back(0);
    same(w);
  }
}
