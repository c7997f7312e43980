// The DNS proxy's message handling without a network: the servers'
// acceptance rule, the EDNS rule, the CNAME rewrite, the empty SOA reply,
// fitting a reply to the client, and the crash guard.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/common/constant/fixed_hosts.h"
#include "common/dns/message.h"
#include "common/dns/upstream.h"
#include "common/dnsproxy/proxy.h"
#include "common/dnsproxy/wire.h"
#include "common/utils/panic.h"

// After the C++ headers: ldns defines a bool macro when it finds no
// <stdbool.h> definitions in place.
#include <ldns/ldns.h>

namespace {

using namespace vek;

// Builds a reply with rcode 0 whose answers are parsed from zone-file text and kept in the given
// order. A line that does not parse is recorded as a failure and left out, so the test goes on
// with fewer answers.
dns::Message Reply(const std::string& qname, uint16_t qtype, const std::vector<std::string>& answers) {
  auto q = dns::Message::NewQuery(qname, qtype);
  auto r = dns::NewReply(q, 0);
  for (const auto& a : answers) {
    auto rec = dns::Record::FromString(a);
    EXPECT_TRUE(rec) << a;
    if (rec) r.AddRecord(dns::Section::Answer, std::move(*rec));
  }
  return r;
}

std::vector<std::string> Texts(const dns::Message& m) {
  std::vector<std::string> out;
  for (const auto& r : m.Answer()) out.push_back(r.Owner() + " " + std::to_string(r.Type()));
  return out;
}

TEST(DnsProxyWire, AcceptanceRule) {
  // b2 is the third header byte: 0x80 marks a response, the opcode sits in bits 3 to 6, and 0x01
  // is recursion desired. So 0x20 is opcode 4 and 0x10 is opcode 2. The counts probe the limits:
  // exactly one question, one answer passes but two do not, two additional records pass but three
  // do not.
  struct Case {
    uint8_t b2;
    uint16_t qd, an, ns, ar;
    dnsproxy::Acceptance want;
  } cases[] = {
      {0x01, 1, 0, 0, 0, dnsproxy::Acceptance::Accept},
      {0x01, 1, 1, 1, 2, dnsproxy::Acceptance::Accept},
      {0x20 | 0x01, 1, 0, 0, 0, dnsproxy::Acceptance::Accept},  // NOTIFY
      {0x81, 1, 0, 0, 0, dnsproxy::Acceptance::Drop},          // a response
      {0x10, 1, 0, 0, 0, dnsproxy::Acceptance::NotImplemented},  // STATUS
      {0x01, 0, 0, 0, 0, dnsproxy::Acceptance::FormatError},
      {0x01, 2, 0, 0, 0, dnsproxy::Acceptance::FormatError},
      {0x01, 1, 2, 0, 0, dnsproxy::Acceptance::FormatError},
      {0x01, 1, 0, 0, 3, dnsproxy::Acceptance::FormatError},
  };
  for (const auto& c : cases) {
    // Each count fills only the low byte of its 16-bit field, so the values in the table have to
    // stay below 256.
    std::vector<uint8_t> w = {0xab, 0xcd, c.b2, 0, 0, static_cast<uint8_t>(c.qd), 0, static_cast<uint8_t>(c.an),
                              0,    static_cast<uint8_t>(c.ns), 0, static_cast<uint8_t>(c.ar)};
    auto h = dnsproxy::ParseHeader(w);
    ASSERT_TRUE(h);
    EXPECT_EQ(dnsproxy::Accept(*h), c.want) << int(c.b2) << " " << c.qd << c.an << c.ns << c.ar;
  }
  // Eleven bytes are one short of a DNS header, so no header may come back.
  EXPECT_FALSE(dnsproxy::ParseHeader(std::vector<uint8_t>(11, 0)));
  auto h = dnsproxy::ParseHeader(std::vector<uint8_t>{0xab, 0xcd, 0x11, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto r = dnsproxy::HeaderReply(*h, 4);
  // The id and opcode are copied and the response bit is added, turning 0x11 into 0x91. The rcode
  // 4 lands in the low bits of the fourth byte. All counts are zero, even though the request
  // announced one question, because only the header is sent.
  EXPECT_EQ(r, (std::vector<uint8_t>{0xab, 0xcd, 0x91, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Client and answer addresses read in the log as the C library writes them.
TEST(DnsProxyWire, IPv4TextIsWhatInetNtopWrites) {
  // The octets mix one, two and three digits, including zeros inside a number such as 100 and 205,
  // where code writing digits by hand could drop or add one.
  const uint8_t cases[][4] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {127, 0, 0, 5}, {10, 9, 99, 100},
                              {1, 22, 133, 4}, {100, 10, 0, 199}, {200, 250, 205, 1}};
  for (const auto& c : cases) {
    char want[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, c, want, sizeof want), nullptr);
    EXPECT_EQ(dnsproxy::IPv4Text(c), want);
  }
}

TEST(DnsProxyRewrite, CnameChainToARecords) {
  // In the first case the chain www, mid, real ends in two A records. Both take the question's
  // name and the two CNAMEs disappear, so four answers become two. The new owner is spelled as in
  // the question, and names match without regard to case. An AAAA record is kept or dropped by the
  // ipv6 flag but not renamed. A single answer, a chain without an A record or a question of
  // another type leaves the reply as it was.
  struct Case {
    const char* name;
    std::string qname;
    uint16_t qtype;
    std::vector<std::string> answers;
    bool ipv6;
    bool changed;
    std::vector<std::string> want;
  } cases[] = {
      {"chain to two A", "www.test.", 1,
       {"www.test. 60 IN CNAME mid.test.", "mid.test. 60 IN CNAME real.test.", "real.test. 60 IN A 10.2.0.1",
        "real.test. 60 IN A 10.2.0.2"},
       false, true, {"www.test. 1", "www.test. 1"}},
      {"case differs", "WWW.test.", 1, {"www.TEST. 60 IN CNAME real.test.", "Real.test. 60 IN A 10.2.0.1"}, false,
       true, {"WWW.test. 1"}},
      {"unrelated A keeps its name", "www.test.", 1,
       {"www.test. 60 IN CNAME real.test.", "real.test. 60 IN A 10.2.0.1", "other.test. 60 IN A 10.6.0.1"}, false,
       true, {"www.test. 1", "other.test. 1"}},
      {"AAAA dropped without ipv6", "www.test.", 1,
       {"www.test. 60 IN CNAME real.test.", "real.test. 60 IN A 10.2.0.1", "real.test. 60 IN AAAA fd00::1"}, false,
       true, {"www.test. 1"}},
      {"AAAA kept with ipv6", "www.test.", 1,
       {"www.test. 60 IN CNAME real.test.", "real.test. 60 IN A 10.2.0.1", "real.test. 60 IN AAAA fd00::1"}, true,
       true, {"www.test. 1", "real.test. 28"}},
      {"one answer", "www.test.", 1, {"www.test. 60 IN A 10.2.0.1"}, false, false, {"www.test. 1"}},
      {"CNAME without A", "www.test.", 1,
       {"www.test. 60 IN CNAME a.test.", "a.test. 60 IN CNAME b.test."}, false, false,
       {"www.test. 5", "a.test. 5"}},
      {"other question type", "www.test.", 28,
       {"www.test. 60 IN CNAME real.test.", "real.test. 60 IN A 10.2.0.1"}, false, false,
       {"www.test. 5", "real.test. 1"}},
  };
  for (const auto& c : cases) {
    auto r = Reply(c.qname, c.qtype, c.answers);
    // The reply is rewritten in place. The return value tells whether that happened, and Texts(r)
    // below then reads the same object.
    EXPECT_EQ(dnsproxy::modifyDNSResponse(r, c.ipv6), c.changed) << c.name;
    EXPECT_EQ(Texts(r), c.want) << c.name;
  }
}

TEST(DnsProxyRewrite, PostHookSeesOnlyTheChain) {
  auto r = Reply("www.test.", 1,
                 {"www.test. 60 IN CNAME real.test.", "real.test. 60 IN A 10.2.0.1", "other.test. 60 IN A 10.6.0.1",
                  "real.test. 60 IN CNAME www.test."});
  EXPECT_EQ(dnsproxy::cnameChain(r), (std::vector<std::string>{"www.test.", "real.test."}));
  // Unlike the rewrite, this keeps the CNAME records and the original owners. Only other.test.,
  // which is not on the chain, is left out.
  EXPECT_EQ(Texts(dnsproxy::chainOnly(r)), (std::vector<std::string>{"www.test. 5", "real.test. 1", "real.test. 5"}));
}

// The hook gets the reply itself when every answer belongs to the question
// name; otherwise the chain-only copy, which then differs.
TEST(DnsProxyRewrite, AnswersOwnedByTheQuestion) {
  struct Case {
    const char* name;
    std::string qname;
    std::vector<std::string> answers;
    bool owned;
  } cases[] = {
      {"no answers", "www.test.", {}, true},
      {"A records of the name", "www.test.", {"www.test. 60 IN A 10.2.0.1", "www.test. 60 IN A 10.2.0.2"}, true},
      {"letters in other case", "WWW.Test.", {"www.TEST. 60 IN A 10.2.0.1"}, true},
      {"CNAME of the name only", "www.test.", {"www.test. 60 IN CNAME real.test."}, true},
      {"chain to another name", "www.test.", {"www.test. 60 IN CNAME real.test.", "real.test. 60 IN A 10.2.0.1"},
       false},
      {"a name below", "www.test.", {"a.www.test. 60 IN A 10.2.0.1"}, false},
      {"unrelated record", "www.test.", {"www.test. 60 IN A 10.2.0.1", "other.test. 60 IN A 10.6.0.1"}, false},
  };
  for (const auto& c : cases) {
    auto r = Reply(c.qname, 1, c.answers);
    EXPECT_EQ(dnsproxy::answersOwnedByQuestion(r), c.owned) << c.name;
    // This is what permits handing over the reply itself: when all answers are owned, filtering by
    // the chain would leave the same list. Replies that are not owned are not compared here.
    if (c.owned) EXPECT_EQ(Texts(dnsproxy::chainOnly(r)), Texts(r)) << c.name;
  }
}

// The addresses the log names are read from the records' data, and are
// what FindIP finds in their text forms, whatever the type.
TEST(DnsProxyReply, RecordAddressIsWhatTheTextFormGives) {
  // An address is reported only when it stands as a field of its own. One used as a CNAME target
  // with its final dot, quoted in a TXT record, attached to a hint key or followed by a prefix
  // length gives none, and neither do raw bytes of an unknown type. IPv6 text is shortened: of the
  // two equal zero runs in 2001:db8:0:0:1:0:0:1, the first is collapsed.
  struct Case {
    const char* record;
    const char* address;  // "" for none
  } cases[] = {
      {"a.test. 60 IN A 192.0.2.1", "192.0.2.1"},
      {"a.test. 60 CH A 192.0.2.2", "192.0.2.2"},
      {"a.test. 60 IN AAAA 2001:db8::1", "2001:db8::1"},
      {"a.test. 60 IN AAAA ::ffff:192.0.2.3", "::ffff:192.0.2.3"},
      {"a.test. 60 IN AAAA 2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"a.test. 60 IN AAAA ::", "::"},
      {"a.test. 60 IN L32 10 192.0.2.8", "192.0.2.8"},  // an address as the last field of another type
      {"a.test. 60 IN CNAME b.test.", ""},
      {"a.test. 60 IN CNAME 192.0.2.4.", ""},
      {"a.test. 60 IN NS ns.test.", ""},
      {"a.test. 60 IN PTR 192.0.2.5.", ""},
      {"a.test. 60 IN MX 10 mail.test.", ""},
      {"a.test. 60 IN TXT \"192.0.2.6\"", ""},
      {"a.test. 60 IN TXT \"x\" \"2001:db8::6\"", ""},
      {"a.test. 60 IN SRV 1 2 53 srv.test.", ""},
      {"a.test. 60 IN SOA ns.test. host.test. 1 3600 600 86400 3600", ""},
      {"a.test. 60 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.7", ""},
      {"a.test. 60 IN HTTPS 1 . ipv6hint=2001:db8::7", ""},
      {"a.test. 60 IN CAA 0 issue \"ca.test\"", ""},
      {"a.test. 60 IN APL 1:192.0.2.0/24", ""},
      {"a.test. 60 IN TYPE65280 \\# 4 c0000209", ""},
      {"a.test. 60 IN DNSKEY 256 3 8 AwEAAagAIKlVZrpC6Ia7gEzahOR+9W29euxhJhVVLOyQbSEW0O8gcCjFFVQUTf6v58fLjwBd0YI0EzrAcQqBGCzh/RStIoO8g0NfnfL2MTJRkxoXbfDaUeVPQuYEhg37NZWAJQ9VnMVDxP/VHL496M/QZxkjf5/Efucp2gaDX6RS6CXpoY68LsvPVjR0ZSwzz1apAzvN9dlzEheX7ICJBBtuA6G3LQpzW5hOA2hzCTMjJPJ8LbqF6dsV6DoBQzgul0sGIcGOYl7OyQdXfZ57relSQageu+ipAdTTJ25AsRTAoub8ONGcLmqrAmRLKBP1dfwhYB4N7knNnulqQxA+Uk1ihz0=",
       ""},
  };
  for (const auto& c : cases) {
    auto r = dns::Record::FromString(c.record);
    // A record that cannot be read is reported and skipped, so the remaining rows are still
    // checked. An assertion would end the test at this row.
    if (!r) {
      ADD_FAILURE() << "record not read: " << c.record;
      continue;
    }
    std::optional<std::string> want;
    if (*c.address) want = c.address;
    auto fromText = dns::FindIP(r->String());
    // FindIP searches the printed record while recordIP reads its data. Both are held to the same
    // expected value, so a change to either that makes them disagree shows up here.
    EXPECT_EQ(fromText ? std::optional<std::string>(*fromText) : std::nullopt, want) << r->String();
    EXPECT_EQ(dnsproxy::recordIP(*r), want) << r->String();
  }
  // A default-constructed record, not built from any text, must give no address.
  EXPECT_EQ(dnsproxy::recordIP(dns::Record()), std::nullopt);
}

TEST(DnsProxyReply, EmptySoaReply) {
  dnsproxy::DnsProxy p;
  // The mixed case must come back unchanged inside the hostmaster name below, and the
  // checking-disabled bit set next must be copied into the reply.
  auto q = dns::Message::NewQuery("Host.Example.test.", 28);
  q.SetCheckingDisabled(true);
  auto m = p.GenEmptyMsg(q, 0, 600);
  EXPECT_TRUE(m.Response());
  EXPECT_TRUE(m.RecursionAvailable());
  EXPECT_TRUE(m.RecursionDesired());
  EXPECT_TRUE(m.CheckingDisabled());
  EXPECT_EQ(m.Id(), q.Id());
  EXPECT_EQ(m.Rcode(), 0);
  EXPECT_EQ(m.Count(dns::Section::Answer), 0u);
  auto auth = m.Authority();
  ASSERT_EQ(auth.size(), 1u);
  // The record's own TTL is 10 seconds, separate from the 3600 that ends its data as the SOA
  // minimum.
  EXPECT_EQ(auth[0].Ttl(), 10u);
  std::string text = auth[0].String();
  EXPECT_NE(text.find(std::string(constant::kSOAPrimaryNameServer) + " hostmaster.Host.Example.test. 1 3600 600 86400 3600"),
            std::string::npos)
      << text;

  auto root = p.GenEmptyMsg(dns::Message::NewQuery(".", 1), 0, 600);
  ASSERT_EQ(root.Authority().size(), 1u);
  // For the root, joining "hostmaster." and "." plainly would give a doubled dot. The expected
  // name is "hostmaster." followed directly by the serial 1.
  EXPECT_NE(root.Authority()[0].String().find(" hostmaster. 1 "), std::string::npos) << root.Authority()[0].String();
}

TEST(DnsProxyReply, FitsTheClient) {
  std::vector<std::string> answers;
  // Sixty A records take at least 12 bytes of header, 14 of question and 60 times 16 of answers,
  // 986 in all. That is well over 512 and well under 4096, so the limits in the table clearly
  // separate cut replies from whole ones.
  for (int i = 1; i <= 60; ++i) answers.push_back("big.test. 60 IN A 10.5.0." + std::to_string(i));
  auto r = Reply("big.test.", 1, answers);
  // The stored reply has an OPT record of its own, so the cases without EDNS show that it is
  // removed for a client that sent none.
  r.SetEdnsUdpSize(1232);

  // A client size below 512 is raised to 512, as the row with 100 shows. Over TCP the size does
  // not matter and the bound is the 65535 that a message length can express.
  struct Case {
    const char* name;
    bool edns;
    uint16_t size;
    bool tcp;
    size_t limit;
    bool cut;
  } cases[] = {
      {"udp without OPT", false, 0, false, 512, true},
      {"udp small EDNS", true, 100, false, 512, true},
      {"udp EDNS 4096", true, 4096, false, 4096, false},
      {"tcp without OPT", false, 0, true, 65535, false},
  };
  for (const auto& c : cases) {
    // The id 77 replaces the one the reply was built with. All cases share r, so each call has to
    // leave it usable for the next.
    auto wire = dnsproxy::fitReply(r, 77, c.edns, c.size, c.tcp);
    ASSERT_TRUE(wire) << c.name;
    EXPECT_LE(wire->size(), c.limit) << c.name;
    auto back = dns::Message::Parse(*wire);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->Id(), 77) << c.name;
    EXPECT_EQ(back->HasEdns(), c.edns) << c.name;
    EXPECT_EQ(back->Truncated(), c.cut) << c.name;
    // The truncated flag and a loss of answers have to go together: a cut reply holds fewer than
    // 60, and a whole one holds all of them.
    EXPECT_EQ(back->Count(dns::Section::Answer) < 60, c.cut) << c.name;
  }
}

// The wire form of q with a second OPT record (payload 1232, no options) at
// the end of its additional section.
std::vector<uint8_t> WithSecondOpt(const dns::Message& q) {
  // Done on the bytes because a message object holds a single OPT record. The additional section
  // is the last in a message, so appending to the end places the new record there.
  auto w = *q.Pack();
  w.insert(w.end(), {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
  // Byte 11 is the low half of the additional count. It goes from 1 to 2 when q already has an OPT
  // record, and there is no carry into byte 10.
  ++w[11];
  return w;
}

// A query of an EDNS version above 0 is refused with BADVERS, one with two
// OPT records with FORMERR; each reply holds the question and an OPT record
// of version 0 with the client's DO bit. Every other query goes on.
TEST(DnsProxyEdns, RefusesOtherVersionsAndSeveralOptRecords) {
  // A negative version returns before any EDNS field is set, which leaves the query without an OPT
  // record.
  auto query = [](int version, bool dnssecOk, bool cookie) {
    auto q = dns::Message::NewQuery("Mixed.Case.test.", dns::TypeAAAA);
    q.SetId(0x4d2);
    q.SetCheckingDisabled(true);
    if (version < 0) return q;
    // Deliberately unlike the 1232 passed to ednsRefusal, so the size check below shows that the
    // reply announces that value and not the client's.
    q.SetEdnsUdpSize(4096);
    q.SetEdnsDo(dnssecOk);
    if (cookie) q.SetEdnsOption({10, {1, 2, 3, 4, 5, 6, 7, 8}});
    ldns_pkt_set_edns_version(q.raw(), static_cast<uint8_t>(version));
    return q;
  };
  struct Case {
    const char* name;
    dns::Message query;
    bool secondOpt;
    std::optional<int> want;
  } cases[] = {
      {"no OPT record", query(-1, false, false), false, std::nullopt},
      {"version 0 with DO and a cookie", query(0, true, true), false, std::nullopt},
      {"version 1", query(1, false, false), false, dns::RcodeBadVersion},
      {"version 255 with DO and a cookie", query(255, true, true), false, dns::RcodeBadVersion},
      {"two OPT records", query(0, false, false), true, dns::RcodeFormatError},
      {"two OPT records, the first of version 1, DO", query(1, true, false), true, dns::RcodeFormatError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = c.secondOpt ? WithSecondOpt(c.query) : *c.query.Pack();
    auto parsed = dns::Message::Parse(wire);
    ASSERT_TRUE(parsed);
    // Both forms are needed: the parsed message gives version and flags, but only the bytes still
    // show that there were two OPT records. That test comes first, since a version 1 record
    // followed by a second OPT is answered with FORMERR and not BADVERS.
    auto r = dnsproxy::ednsRefusal(*parsed, wire, 1232);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (!r) continue;
    auto back = dns::Message::Parse(*r->Pack());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Id(), 0x4d2);
    EXPECT_TRUE(back->Response());
    EXPECT_TRUE(back->RecursionDesired());
    EXPECT_TRUE(back->CheckingDisabled());
    // Recursion available is set in the BADVERS reply and clear in the FORMERR one.
    EXPECT_EQ(back->RecursionAvailable(), *c.want == dns::RcodeBadVersion);
    // BADVERS is 16 and does not fit the header's four rcode bits, so the value is read together
    // with the upper bits held in the OPT record.
    EXPECT_EQ(back->ExtendedRcode(), *c.want);
    ASSERT_EQ(back->QuestionCount(), 1u);
    EXPECT_EQ(back->FirstQuestion()->Name, "Mixed.Case.test.");
    EXPECT_EQ(back->FirstQuestion()->Type, dns::TypeAAAA);
    for (auto s : {dns::Section::Answer, dns::Section::Authority, dns::Section::Additional})
      EXPECT_EQ(back->Count(s), 0u);
    ASSERT_TRUE(back->HasEdns());
    EXPECT_EQ(back->EdnsVersion(), 0);
    EXPECT_EQ(back->EdnsUdpSize(), 1232);
    EXPECT_EQ(back->EdnsDo(), c.query.EdnsDo() && !c.secondOpt);  // of two, the library keeps the last
    EXPECT_TRUE(back->EdnsOptions().empty());
  }

  // Byte for byte the reply that unbound gives to `a.test. A`, recursion
  // desired, version 1, payload 1232.
  const std::vector<uint8_t> v1 = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1, 1, 'a', 4, 't', 'e', 's', 't', 0,
                                   0,    1,    0,    1,    0, 0, 41, 0x04, 0xd0, 0, 1, 0, 0, 0, 0};
  // In the query the OPT record's four TTL bytes are 0, 1, 0, 0, meaning version 1. In the reply
  // they are 1, 0, 0, 0: version 0 and upper rcode bits 1, which with the header's low bits 0
  // gives 1 * 16 + 0 = 16. The flags 0x8180 are response, recursion desired and recursion
  // available.
  const std::vector<uint8_t> badvers = {0x12, 0x34, 0x81, 0x80, 0, 1, 0,  0, 0, 0, 0, 1, 1, 'a', 4, 't', 'e', 's',
                                        't',  0,    0,    1,    0, 1, 0, 0, 41, 0x04, 0xd0, 1, 0, 0, 0, 0, 0};
  auto r = dnsproxy::ednsRefusal(*dns::Message::Parse(v1), v1, 1232);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Pack(), badvers);
}

TEST(PanicCrashDeathTest, EndsTheProcessAfterLogging) {
  // EXPECT_DEATH runs the statement in a child process and matches the text against its standard
  // error, so the exception's message has to be written out before the process ends.
  EXPECT_DEATH(utils::PanicCrash([] { throw std::runtime_error("boom in task"); }), "boom in task");
  bool ran = false;
  utils::PanicCrash([&] { ran = true; });
  // The flag is read straight after the call, so a task that does not throw has to run to its end
  // before PanicCrash returns, and the process carries on.
  EXPECT_TRUE(ran);
}

}  // namespace
