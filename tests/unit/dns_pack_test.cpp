// Message::Pack writes most messages itself: whatever it writes must be the
// library packer's bytes exactly, names compressed the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/dns/message.h"

#include <ldns/ldns.h>

namespace vek::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// The reference for every case. The library allocates the buffer with malloc and leaves it to the
// caller, so the bytes are copied out before it is freed.
Bytes LibraryPack(const Message& m) {
  uint8_t* buf = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&buf, m.raw(), &size), LDNS_STATUS_OK);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

// Wire helpers: a header, a name in labels, numbers.
void U16(Bytes& b, uint16_t v) {
  // Numbers go on the wire high byte first: 0x1234 becomes 0x12, 0x34.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Six numbers of two bytes make 12 bytes, so the question's name starts at offset 12. The pointers
// in the cases below count on that.
Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  Bytes b;
  for (uint16_t v : {id, flags, qd, an, ns, ar}) U16(b, v);
  return b;
}
// Each label is written as its length and its bytes, and a zero byte ends the name:
// "a.example.org" becomes 1 a, 7 example, 3 org, 0, which is 15 bytes. An empty string gives the
// zero byte alone, the root. Labels must stay within 63 bytes, because the length byte's top two
// bits mark a pointer.
void Name(Bytes& b, const std::string& dotted) {
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - at));
    b.insert(b.end(), dotted.begin() + static_cast<long>(at), dotted.begin() + static_cast<long>(dot));
    at = dot + 1;
  }
  b.push_back(0);
}
// The two top bits mark a pointer and 14 bits are left for the offset, so it must be below 16384.
// Offset 12 gives 0xC0, 0x0C.
void Pointer(Bytes& b, uint16_t at) { U16(b, static_cast<uint16_t>(0xC000 | at)); }
// Writes what follows a record's owner, so Name or Pointer has to come first. The data is copied
// as given, with its length taken from its size.
void Fixed(Bytes& b, uint16_t type, uint16_t cls, uint32_t ttl, const Bytes& rdata) {
  U16(b, type);
  U16(b, cls);
  U16(b, static_cast<uint16_t>(ttl >> 16));
  U16(b, static_cast<uint16_t>(ttl));
  U16(b, static_cast<uint16_t>(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
}

// Builds the message from text, with no wire form behind it. A record that does not parse fails
// the test and is left out, and the rest are still added.
Message FromRecords(const std::string& qname, uint16_t qtype, const std::vector<std::string>& answers,
                    const std::vector<std::string>& authority = {}, const std::vector<std::string>& additional = {}) {
  Message m = NewReply(Message::NewQuery(qname, qtype), RcodeSuccess);
  auto add = [&](Section s, const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      auto r = Record::FromString(t);
      EXPECT_TRUE(r) << t << ": " << r.error().Message();
      if (r) m.AddRecord(s, std::move(*r));
    }
  };
  add(Section::Answer, answers);
  add(Section::Authority, authority);
  add(Section::Additional, additional);
  return m;
}

struct Case {
  std::string name;
  Message msg;
  // When false, PackDirect must return nothing and Pack has to get its bytes from the library.
  bool direct;  // written without the library
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto parsed = [&](std::string name, const Bytes& wire, bool direct) {
    auto m = Message::Parse(wire);
    EXPECT_TRUE(m) << name << ": " << m.error().Message();
    if (m) cases.push_back({std::move(name), std::move(*m), direct});
  };
  {
    Bytes q = Header(0x0000, 0x0100, 1, 0, 0, 0);
    Name(q, "example.com");
    U16(q, TypeA);
    U16(q, ClassINET);
    parsed("query, id 0", q, true);
  }
  {
    // The Z bit and every flag the library keeps, the highest id.
    Bytes q = Header(0xffff, 0x07f0 | 0x0040, 1, 0, 0, 0);
    Name(q, "Mixed.Case.Example");
    U16(q, TypeAAAA);
    U16(q, ClassINET);
    parsed("query, all flags, odd id", q, true);
  }
  {
    // The upstream's usual reply: the answer's owner points at the question.
    Bytes r = Header(0x4242, 0x8180, 1, 1, 0, 0);
    Name(r, "q1.bench.test");
    U16(r, TypeA);
    U16(r, ClassINET);
    Pointer(r, 12);
    Fixed(r, TypeA, ClassINET, 60, {198, 18, 0, 10});
    parsed("reply, owner compressed", r, true);
  }
  {
    // Written without compression by the server; packed with it.
    Bytes r = Header(0x0102, 0x8580, 1, 2, 0, 0);
    Name(r, "a.example.org");
    U16(r, TypeA);
    U16(r, ClassINET);
    Name(r, "A.EXAMPLE.ORG");
    Fixed(r, TypeA, ClassINET, 300, {192, 0, 2, 1});
    Name(r, "a.example.org");
    Fixed(r, TypeA, ClassINET, 300, {192, 0, 2, 2});
    parsed("reply, owners uncompressed, case differs", r, true);
  }
  {
    // A pointer into the middle of an earlier name, and truncation.
    Bytes r = Header(0x7777, 0x8380, 1, 1, 0, 0);
    Name(r, "www.example.net");
    U16(r, TypeTXT);
    U16(r, ClassINET);
    // The question starts at 12, and "www" takes four bytes with its length, so its suffix is at
    // 16.
    Pointer(r, 16);  // "example.net"
    Bytes txt{5, 'h', 'e', 'l', 'l', 'o'};
    Fixed(r, TypeTXT, ClassINET, 1, txt);
    parsed("reply, pointer to a suffix, TC set", r, true);
  }
  {
    Bytes r = Header(0x0001, 0x8183, 0, 0, 0, 0);
    parsed("header only, NXDOMAIN", r, true);
  }
  {
    Bytes q = Header(0x0a0b, 0x0000, 1, 0, 0, 0);
    Name(q, "");
    U16(q, TypeNS);
    U16(q, ClassINET);
    parsed("root question", q, true);
  }
  {
    // A name with bytes that are no letters, and an unknown type.
    Bytes r = Header(0x1000, 0x8000, 1, 1, 0, 0);
    Name(r, std::string("\xc3\xa9t\xc3\xa9.\x01\x7f.test", 12));
    U16(r, 65280);
    U16(r, ClassINET);
    Pointer(r, 12);
    Fixed(r, 65280, ClassINET, 0, {1, 2, 3});
    parsed("binary labels, unknown type", r, true);
  }
  // A CNAME's target is the next record's owner, so an owner can point into the data of the record
  // before it.
  cases.push_back({"CNAME chain, names in data compressed",
                   FromRecords("www.Example.com", TypeA,
                               {"www.example.com. 60 IN CNAME cdn.Example.NET.",
                                "cdn.example.net. 60 IN CNAME edge.cdn.example.net.",
                                "edge.cdn.example.net. 60 IN A 192.0.2.7", "EDGE.cdn.example.net. 60 IN AAAA 2001:db8::7"}),
                   true});
  // The mail host first appears in the MX data and again as an owner in the additional section, so
  // names have to be remembered across sections.
  cases.push_back({"MX, NS and SOA",
                   FromRecords("example.com", 15, {"example.com. 60 IN MX 10 mail.example.com."},
                               {"example.com. 60 IN NS ns1.example.com.",
                                "example.com. 60 IN SOA ns1.example.com. hostmaster.example.com. 1 3600 600 86400 3600"},
                               {"ns1.example.com. 60 IN A 192.0.2.53", "mail.example.com. 60 IN A 192.0.2.25"}),
                   true});
  // Both records hold the same target, so a difference from the library in how either type's data
  // is compressed shows in the bytes.
  cases.push_back({"SRV and PTR",
                   FromRecords("_sip._tcp.example.com", 33,
                               {"_sip._tcp.example.com. 60 IN SRV 0 5 5060 sip.example.com.",
                                "7.2.0.192.in-addr.arpa. 60 IN PTR sip.example.com."}),
                   true});
  {
    // More names than the packer keeps: the library packs it.
    std::vector<std::string> many;
    // The number is in both leading labels, so each record brings two new names, such as
    // n5.z5.test and z5.test: 400 in all.
    for (int i = 0; i < 200; ++i) many.push_back("n" + std::to_string(i) + ".z" + std::to_string(i) + ".test. 5 IN A 192.0.2.1");
    cases.push_back({"many names", FromRecords("many.test", TypeA, many), false});
  }
  {
    // Past offset 16384 names are written and no longer remembered.
    std::vector<std::string> big;
    const std::string chunk(250, 'x');
    // With its owner as a pointer, each record takes 2 + 10 + 251 = 263 bytes. Seventy of them
    // make 18410, so the names added next start past 16384.
    for (int i = 0; i < 70; ++i) big.push_back("big.test. 5 IN TXT \"" + chunk + "\"");
    for (int i = 0; i < 3; ++i) big.push_back("late" + std::to_string(i) + ".far.test. 5 IN A 192.0.2.9");
    // Both names have occurred before, but only at offsets a pointer cannot hold, so their leading
    // labels must be written out again.
    big.push_back("late0.far.test. 5 IN CNAME late1.far.test.");
    cases.push_back({"names past the compression range", FromRecords("big.test", TypeTXT, big), true});
  }
  {
    Message q = Message::NewQuery("edns.example", TypeA);
    q.SetEdnsUdpSize(1232);
    cases.push_back({"query with OPT", std::move(q), false});
  }
  {
    Message m = FromRecords("rewritten.example", TypeA,
                            {"rewritten.example. 60 IN CNAME t.example.", "t.example. 60 IN A 192.0.2.3"});
    auto answers = m.Answer();
    (void)answers[1].SetOwner("Rewritten.Example.");
    // Only the address record goes back, now under the question's name in other letters. Like the
    // header changes below, this must show in the packed bytes, so the packer has to work from the
    // message's present state.
    m.SetRecords(Section::Answer, {answers[1]});
    m.SetId(0xbeef);
    m.SetTruncated(true);
    m.SetRcode(RcodeServerFailure);
    cases.push_back({"changed after parsing", std::move(m), true});
  }
  return cases;
}

TEST(DnsPack, SameBytesAsTheLibrary) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes want = LibraryPack(c.msg);
    auto got = c.msg.Pack();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
    // Pack gives the right bytes even when it falls back to the library, so the comparison above
    // cannot tell which path ran. Calling the direct packer by itself pins that down, and catches
    // a case that silently moves from one path to the other.
    auto direct = PackDirect(c.msg.raw());
    EXPECT_EQ(direct.has_value(), c.direct);
    if (direct) EXPECT_EQ(*direct, want);
  }
}

}  // namespace
}  // namespace vek::dns
