/*
 * Wraps ldns records and packets in value types and converts them to and from wire bytes. A Record
 * or Message owns one ldns pointer: copying clones it, moving hands it over, destruction frees it.
 * Parse walks the raw bytes for layout faults before ldns decodes them; Pack tries a direct writer
 * first and falls back on ldns when that declines. A Record without a pointer answers with empty
 * values, but the Message accessors pass pkt_ on unchecked, so a moved-from Message must be
 * assigned before use.
 */
#include "common/dns/message.h"

#include <ldns/ldns.h>

#include <array>
#include <cstdlib>
#include <random>
#include <utility>

namespace vek::dns {
namespace {

ldns_pkt_section toLdns(Section s) {
  switch (s) {
    case Section::Answer:
      return LDNS_SECTION_ANSWER;
    case Section::Authority:
      return LDNS_SECTION_AUTHORITY;
    case Section::Additional:
      return LDNS_SECTION_ADDITIONAL;
  }
  return LDNS_SECTION_ANSWER;
}

// The list still belongs to the packet and may be null; callers clone what they keep.
ldns_rr_list* sectionList(ldns_pkt* p, Section s) {
  switch (s) {
    case Section::Answer:
      return ldns_pkt_answer(p);
    case Section::Authority:
      return ldns_pkt_authority(p);
    case Section::Additional:
      return ldns_pkt_additional(p);
  }
  return nullptr;
}

// Takes over a string that ldns allocated with malloc and frees it; null, which the ldns printers
// give on failure, becomes an empty string.
std::string takeString(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  std::free(s);
  return out;
}

}  // namespace

std::string NameText(const ldns_rdf* name) {
  if (!name) return {};
  const uint8_t* data = ldns_rdf_data(name);
  const size_t size = ldns_rdf_size(name);
  if (size == 0) return takeString(ldns_rdf2str(name));
  if (size == 1) return ".";
  std::string out;
  out.reserve(size + 8);
  size_t pos = 0;
  while (pos < size) {
    const size_t len = data[pos];
    // The empty label ends the name. The next test therefore wants at least one byte after each
    // label, and it also turns away compression pointers, whose first byte is above 63.
    if (len == 0) break;
    // A name that is not well formed is left to the library's printer.
    if (len > 63 || pos + 1 + len >= size) return takeString(ldns_rdf2str(name));
    ++pos;
    for (size_t i = 0; i < len; ++i, ++pos) {
      const uint8_t c = data[pos];
      if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7e) {
        // Three decimal digits, zeros included: a space, 32, gives 0, 3 and 2, so "\032". The
        // fifth byte is not appended.
        char esc[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                       static_cast<char>('0' + c % 10), 0};
        out.append(esc, 4);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '.';
  }
  return out;
}

namespace {

std::string statusText(ldns_status st) { return ldns_get_errorstr_by_id(st) ? ldns_get_errorstr_by_id(st) : "unknown error"; }

// Each thread seeds its own generator on first use, so no lock is needed. Both ends of the range,
// 0 and 65535, can come up.
uint16_t randomId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 0xffff)(gen));
}

}  // namespace

std::string RcodeName(int rcode) {
  switch (rcode) {
    case 0: return "NOERROR";
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    case 6: return "YXDOMAIN";
    case 7: return "YXRRSET";
    case 8: return "NXRRSET";
    case 9: return "NOTAUTH";
    case 10: return "NOTZONE";
    default: return std::to_string(rcode);
  }
}

// ---- Record ----

Record::~Record() {
  if (rr_) ldns_rr_free(rr_);
}
// A deep copy, so the two records can be changed and freed independently.
Record::Record(const Record& o) : rr_(o.rr_ ? ldns_rr_clone(o.rr_) : nullptr) {}
Record& Record::operator=(const Record& o) {
  if (this != &o) {
    // The clone is made before anything is given up; the old record leaves with tmp, whose
    // destructor frees it.
    Record tmp(o);
    std::swap(rr_, tmp.rr_);
  }
  return *this;
}
Record& Record::operator=(Record&& o) noexcept {
  if (this != &o) {
    if (rr_) ldns_rr_free(rr_);
    rr_ = o.rr_;
    o.rr_ = nullptr;
  }
  return *this;
}

Result<Record> Record::FromString(std::string_view text) {
  // ldns needs a terminated string, which a string_view does not promise. No origin is passed
  // along, so a relative name in the text is not completed from one.
  std::string s(text);
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, s.c_str(), 0, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) return Fail(errors::New("parse record: " + statusText(st)));
  return Record(rr);
}

// The Record takes ownership: the caller must not free rr afterwards, nor hand over one that a
// packet or list still owns.
Record Record::Adopt(ldns_rr* rr) { return Record(rr); }

std::string Record::Owner() const {
  if (!rr_ || !ldns_rr_owner(rr_)) return {};
  return NameText(ldns_rr_owner(rr_));
}

errors::Error Record::SetOwner(std::string_view name) {
  if (!rr_) return errors::New("set owner: no record");
  std::string n(name);
  if (n.empty() || n.back() != '.') n += '.';
  // The new name is parsed before the old one is freed, so a bad name leaves the record as it was.
  // ldns_rr_set_owner only stores the pointer, which is why the old name is freed by hand.
  ldns_rdf* rdf = ldns_dname_new_frm_str(n.c_str());
  if (!rdf) return errors::New("set owner: bad name " + n);
  if (ldns_rr_owner(rr_)) ldns_rdf_deep_free(ldns_rr_owner(rr_));
  ldns_rr_set_owner(rr_, rdf);
  return {};
}

uint16_t Record::Type() const { return rr_ ? static_cast<uint16_t>(ldns_rr_get_type(rr_)) : 0; }
uint16_t Record::Class() const { return rr_ ? static_cast<uint16_t>(ldns_rr_get_class(rr_)) : 0; }
uint32_t Record::Ttl() const { return rr_ ? ldns_rr_ttl(rr_) : 0; }
void Record::SetTtl(uint32_t ttl) {
  if (rr_) ldns_rr_set_ttl(rr_, ttl);
}

std::string Record::String() const {
  if (!rr_) return {};
  // ldns ends the text with a newline, which is taken off so that the record can stand within a
  // line.
  std::string s = takeString(ldns_rr2str(rr_));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ---- Message ----

Message::Message() : pkt_(ldns_pkt_new()) {}
Message::~Message() {
  if (pkt_) ldns_pkt_free(pkt_);
}
Message::Message(const Message& o) : pkt_(o.pkt_ ? ldns_pkt_clone(o.pkt_) : nullptr) {}
Message& Message::operator=(const Message& o) {
  if (this != &o) {
    Message tmp(o);
    std::swap(pkt_, tmp.pkt_);
  }
  return *this;
}
Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (pkt_) ldns_pkt_free(pkt_);
    pkt_ = o.pkt_;
    o.pkt_ = nullptr;
  }
  return *this;
}

// Ownership of pkt passes to the Message, which frees it.
Message Message::Adopt(ldns_pkt* pkt) { return Message(pkt); }

Message Message::NewQuery(std::string_view name, uint16_t type) {
  Message m;
  m.SetId(randomId());
  m.SetRecursionDesired(true);
  (void)m.SetQuestion(Question{std::string(name), type, ClassINET});
  // A name that ldns cannot parse leaves the message without a question instead of reporting an
  // error; QuestionCount then gives 0.
  return m;
}

namespace {

// One record of a message on the wire: its place among the records
// (answers, authority, additional in order), its type, and its bytes
// [start, end).
struct WireRecord {
  unsigned index = 0, answers = 0, authority = 0, total = 0;
  unsigned type = 0;
  size_t start = 0, end = 0;
  // With 2 answers and 1 authority record, indexes 0 and 1 are answers, 2 is authority and 3
  // onwards additional.
  ldns_pkt_section section() const {
    return index < answers ? LDNS_SECTION_ANSWER
                           : (index < answers + authority ? LDNS_SECTION_AUTHORITY : LDNS_SECTION_ADDITIONAL);
  }
};

// Walks the records of w by their stated lengths, without decoding them, and
// gives each one that lies within w to each, until each returns false or the
// walk cannot follow the message further.
template <class F>
void walkRecords(std::span<const uint8_t> w, F&& each) {
  // The DNS header is 12 bytes, with the four record counts at offsets 4, 6, 8 and 10.
  if (w.size() < 12) return;
  auto u16 = [&](size_t at) { return static_cast<unsigned>(w[at] << 8 | w[at + 1]); };
  size_t pos = 12;
  // Moves pos past one name. A compression pointer takes two bytes and ends the name; it is not
  // followed, so a loop of pointers cannot trap the walk. A label running past the end is caught
  // on the next turn.
  auto skipName = [&]() -> bool {
    for (;;) {
      if (pos >= w.size()) return false;
      uint8_t len = w[pos];
      if ((len & 0xC0) == 0xC0) {
        pos += 2;
        return pos <= w.size();
      }
      if (len & 0xC0) return false;
      pos += 1 + len;
      if (len == 0) return pos <= w.size();
    }
  };
  const unsigned qd = u16(4);
  WireRecord r;
  r.answers = u16(6);
  r.authority = u16(8);
  r.total = r.answers + r.authority + u16(10);
  for (unsigned i = 0; i < qd; ++i) {
    // A question is a name followed by type and class, two bytes each.
    if (!skipName() || pos + 4 > w.size()) return;
    pos += 4;
  }
  for (r.index = 0; r.index < r.total; ++r.index) {
    r.start = pos;
    // After the owner come type (2 bytes), class (2), TTL (4) and data length (2), so the length
    // sits at pos + 8. An A record with 4 bytes of data moves pos on by 14.
    if (!skipName() || pos + 10 > w.size()) return;
    r.type = u16(pos);
    pos += 10 + u16(pos + 8);
    if (pos > w.size()) return;
    r.end = pos;
    if (!each(std::as_const(r))) return;
  }
}

// Walks the records before the library decodes the message, and refuses
// what the library would read otherwise:
// - A TSIG record anywhere but last. A TSIG is always the last record; the
//   library keeps only the last of several and loses the memory of one that
//   others follow when it then refuses the rest.
// - Record data whose fields do not fill exactly its stated length. The
//   library reads a type's fields and not the length: an A record stating six
//   bytes is read as four, and the next record is then read from inside this
//   one, so what it packs again no longer matches what it read.
// Returns the reason for refusal, or nothing. A message the walk cannot
// follow is left to the library, which refuses it.
std::optional<std::string> recordLayoutFault(std::span<const uint8_t> w) {
  std::optional<std::string> fault;
  walkRecords(w, [&](const WireRecord& r) {
    // The place is judged by the header's counts: with three records, a TSIG at index 1 gives 2 <
    // 3 and is refused, one at index 2 passes.
    if (r.section() == LDNS_SECTION_ADDITIONAL && r.type == LDNS_RR_TYPE_TSIG && r.index + 1 < r.total) {
      fault = "a TSIG record that is not the last";
      return false;
    }
    ldns_rr* rr = nullptr;
    size_t read = r.start;
    // The record is decoded only to learn where the library stops reading, then freed.
    const ldns_status st = ldns_wire2rr(&rr, w.data(), w.size(), &read, r.section());
    if (rr) ldns_rr_free(rr);
    // A record that the library cannot decode ends the walk without a fault, so that Parse reports
    // the library's own error for it.
    if (st != LDNS_STATUS_OK) return false;
    // An A record with a two-byte owner pointer and a stated length of 6 ends 18 bytes after its
    // start, but the library stops after 16.
    if (read != r.end) {
      fault = "record data that does not fill its stated length";
      return false;
    }
    return true;
  });
  return fault;
}

}  // namespace

bool HasSeveralOptRecords(std::span<const uint8_t> wire) {
  // Most queries hold one record, or none: no walk for them.
  if (wire.size() < 12 || (wire[6] << 8 | wire[7]) + (wire[8] << 8 | wire[9]) + (wire[10] << 8 | wire[11]) < 2)
    return false;
  int n = 0;
  // OPT records count in whichever section they stand, and the walk ends at the second. If the
  // walk breaks off early, only those met so far count.
  walkRecords(wire, [&](const WireRecord& r) {
    if (r.type == LDNS_RR_TYPE_OPT) ++n;
    return n < 2;
  });
  return n >= 2;
}

Result<Message> Message::Parse(std::span<const uint8_t> wire) {
  if (auto fault = recordLayoutFault(wire)) return Fail(errors::New("unpack dns message: " + *fault));
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) {
    if (p) ldns_pkt_free(p);
    return Fail(errors::New("unpack dns message: " + statusText(st)));
  }
  return Message(p);
}

namespace {

// The library's packer, made without its buffer of the largest message and
// its tree of names: the same bytes, header counts as stored, names
// compressed as it compresses them. A name (and each of its suffixes) not
// met before is written label by label and remembered at its offset while
// that offset is below 16384; one met before, letters in either case, is a
// pointer to where it was first written. Record data is written field by
// field, names among them compressed only for the types whose descriptor
// allows it.
class DirectPacker {
 public:
  // out must be empty: its size is taken as the offset from the start of the message when names
  // are remembered.
  explicit DirectPacker(std::vector<uint8_t>& out) : out_(out) {}

  bool header(const ldns_pkt* p) {
    u16(ldns_pkt_id(p));
    // From the top bit: QR, four bits of opcode, AA, TC, RD. A plain reply to a recursive query
    // gives 0x81, and with RA set and no error the second byte is 0x80. The reserved bit between
    // RA and AD stays zero.
    out_.push_back(static_cast<uint8_t>(ldns_pkt_qr(p) << 7 | ldns_pkt_get_opcode(p) << 3 | ldns_pkt_aa(p) << 2 |
                                        ldns_pkt_tc(p) << 1 | ldns_pkt_rd(p)));
    out_.push_back(static_cast<uint8_t>(ldns_pkt_ra(p) << 7 | ldns_pkt_ad(p) << 5 | ldns_pkt_cd(p) << 4 |
                                        ldns_pkt_get_rcode(p)));
    u16(ldns_pkt_qdcount(p));
    u16(ldns_pkt_ancount(p));
    u16(ldns_pkt_nscount(p));
    u16(ldns_pkt_arcount(p));
    return true;
  }

  bool section(const ldns_rr_list* list, bool question) {
    // A null list counts as an empty section.
    const size_t n = list ? ldns_rr_list_rr_count(list) : 0;
    for (size_t i = 0; i < n; ++i)
      if (!record(ldns_rr_list_rr(list, i), question)) return false;
    return true;
  }

 private:
  bool record(const ldns_rr* rr, bool question) {
    if (!rr) return false;
    if (const ldns_rdf* owner = ldns_rr_owner(rr))
      if (!name(owner)) return false;
    const auto type = ldns_rr_get_type(rr);
    u16(static_cast<uint16_t>(type));
    u16(static_cast<uint16_t>(ldns_rr_get_class(rr)));
    // A question ends here: it has no TTL and no data.
    if (question) return true;
    const uint32_t ttl = ldns_rr_ttl(rr);
    u16(static_cast<uint16_t>(ttl >> 16));
    u16(static_cast<uint16_t>(ttl & 0xffff));
    // The length is not known until the names in the data have been compressed, so two bytes are
    // held open and filled in at the end.
    const size_t lenAt = out_.size();
    u16(0);
    const ldns_rr_descriptor* d = ldns_rr_descript(static_cast<uint16_t>(type));
    if (!d) return false;
    const bool compress = d->_compress == LDNS_RR_COMPRESS;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
      const ldns_rdf* f = ldns_rr_rdf(rr, i);
      if (!f) return false;
      // Fields of other kinds are copied as they are, and so are names of types that do not allow
      // compression.
      if (compress && ldns_rdf_get_type(f) == LDNS_RDF_TYPE_DNAME) {
        if (!name(f)) return false;
      } else {
        raw(ldns_rdf_data(f), ldns_rdf_size(f));
      }
    }
    // The two length bytes themselves do not count: with lenAt 40 and 46 bytes written, the length
    // is 4, as for an MX preference and a pointer. A length beyond 16 bits does not get out, since
    // PackDirect gives up on messages over 65535 bytes.
    const size_t len = out_.size() - lenAt - 2;
    out_[lenAt] = static_cast<uint8_t>(len >> 8);
    out_[lenAt + 1] = static_cast<uint8_t>(len & 0xff);
    return true;
  }

  // A name in wire form: labels, each its length and its bytes, up to the
  // empty one; false when it is not one (the library then packs it).
  static bool wellFormed(const uint8_t* d, size_t size) {
    size_t at = 0;
    while (at < size) {
      const uint8_t len = d[at];
      // The empty label must be the last byte of the data. A label that runs past the end leaves
      // the loop and fails too, as does a name of no bytes.
      if (len == 0) return at + 1 == size;
      if (len > 63) return false;
      at += 1 + len;
    }
    return false;
  }

  // Only ASCII letters are folded; other bytes must match exactly.
  static uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

  // Two well-formed names (suffixes of names) alike, letters in either case.
  static bool same(const uint8_t* a, const uint8_t* b) {
    // There is no bound on the length here, so both names must have passed wellFormed. Equal label
    // lengths are checked before the bytes are read.
    for (;;) {
      const uint8_t la = *a, lb = *b;
      if (la != lb) return false;
      if (la == 0) return true;
      for (size_t i = 1; i <= la; ++i)
        if (fold(a[i]) != fold(b[i])) return false;
      a += 1 + la;
      b += 1 + lb;
    }
  }

  bool name(const ldns_rdf* n) {
    const uint8_t* d = ldns_rdf_data(n);
    const size_t size = ldns_rdf_size(n);
    if (!d || !wellFormed(d, size)) return false;
    for (;;) {
      // The root is written as its single zero byte, since a pointer to it would be longer.
      if (*d == 0) {
        out_.push_back(0);
        return true;
      }
      for (size_t i = 0; i < count_; ++i)
        if (same(seen_[i].name, d)) {
          u16(static_cast<uint16_t>(seen_[i].offset | 0xC000));
          return true;
        }
      // A pointer has 14 bits for the offset, so a suffix written from 16384 on cannot be a target
      // and is not remembered.
      if (out_.size() < 16384) {
        // More names than a reply of the proxy carries: the library packs it.
        if (count_ == kSeen) return false;
        // This has to come before the label is written, while the size of out_ is still the offset
        // where the suffix begins.
        seen_[count_++] = Seen{d, static_cast<uint16_t>(out_.size())};
      }
      raw(d, size_t(*d) + 1);
      d += size_t(*d) + 1;
    }
  }

  // High byte first, the byte order of DNS.
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v & 0xff));
  }
  void raw(const uint8_t* d, size_t n) {
    if (n) out_.insert(out_.end(), d, d + n);
  }

  struct Seen {
    const uint8_t* name;  // within a name of the message, which outlives the packer
    uint16_t offset;
  };
  static constexpr size_t kSeen = 128;
  // Left uninitialised on purpose of cost-free setup; only the first count_ elements hold values.
  std::array<Seen, kSeen> seen_;
  size_t count_ = 0;
  std::vector<uint8_t>& out_;
};

}  // namespace

// Gives nothing when the message has to go through the library instead; that is not an error, and
// Pack then does so. What had been written up to that point is thrown away.
std::optional<std::vector<uint8_t>> PackDirect(const ldns_pkt* p) {
  // OPT and TSIG records are the library's to write.
  if (!p || ldns_pkt_edns(p) || ldns_pkt_tsig(p)) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(512);
  DirectPacker packer(out);
  // The order is that of the wire format, and the packer's offsets depend on it. The first step
  // that fails ends the chain.
  if (!packer.header(p) || !packer.section(ldns_pkt_question(p), true) || !packer.section(ldns_pkt_answer(p), false) ||
      !packer.section(ldns_pkt_authority(p), false) || !packer.section(ldns_pkt_additional(p), false))
    return std::nullopt;
  // A message past the largest size is the library's to refuse.
  if (out.size() > 65535) return std::nullopt;
  return out;
}

Result<std::vector<uint8_t>> Message::Pack() const {
  if (auto direct = PackDirect(pkt_)) return std::move(*direct);
  uint8_t* buf = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&buf, pkt_, &size);
  if (st != LDNS_STATUS_OK) {
    std::free(buf);
    return Fail(errors::New("pack dns message: " + statusText(st)));
  }
  // The buffer was allocated by ldns with malloc, so the bytes are copied out and it is released
  // with free.
  std::vector<uint8_t> out(buf, buf + size);
  std::free(buf);
  if (out.size() > 65535) return Fail(errors::New("pack dns message: message too large"));
  return out;
}

uint16_t Message::Id() const { return ldns_pkt_id(pkt_); }
void Message::SetId(uint16_t id) { ldns_pkt_set_id(pkt_, id); }
bool Message::Response() const { return ldns_pkt_qr(pkt_); }
void Message::SetResponse(bool v) { ldns_pkt_set_qr(pkt_, v); }
uint8_t Message::Opcode() const { return static_cast<uint8_t>(ldns_pkt_get_opcode(pkt_)); }
void Message::SetOpcode(uint8_t op) { ldns_pkt_set_opcode(pkt_, static_cast<ldns_pkt_opcode>(op)); }
int Message::Rcode() const { return static_cast<int>(ldns_pkt_get_rcode(pkt_)); }
// The header has room for four bits: 16 would be stored as 0. Larger codes go through
// SetExtendedRcode.
void Message::SetRcode(int rcode) { ldns_pkt_set_rcode(pkt_, static_cast<uint8_t>(rcode & 0x0f)); }
int Message::ExtendedRcode() const {
  // The OPT record carries the upper eight bits: an upper part of 1 and a header code of 0 make 1
  // << 4 | 0 = 16.
  return (HasEdns() ? ldns_pkt_edns_extended_rcode(pkt_) << 4 : 0) | Rcode();
}
void Message::SetExtendedRcode(int rcode) {
  SetRcode(rcode);
  ldns_pkt_set_edns_extended_rcode(pkt_, static_cast<uint8_t>((rcode >> 4) & 0xff));
  // A code above 15 needs an OPT record to carry its upper bits, so the packet is marked as having
  // one. A smaller code leaves the mark alone.
  if (rcode > 15) pkt_->_edns_present = true;
}
bool Message::Authoritative() const { return ldns_pkt_aa(pkt_); }
void Message::SetAuthoritative(bool v) { ldns_pkt_set_aa(pkt_, v); }
bool Message::Truncated() const { return ldns_pkt_tc(pkt_); }
void Message::SetTruncated(bool v) { ldns_pkt_set_tc(pkt_, v); }
bool Message::RecursionDesired() const { return ldns_pkt_rd(pkt_); }
void Message::SetRecursionDesired(bool v) { ldns_pkt_set_rd(pkt_, v); }
bool Message::RecursionAvailable() const { return ldns_pkt_ra(pkt_); }
void Message::SetRecursionAvailable(bool v) { ldns_pkt_set_ra(pkt_, v); }
bool Message::CheckingDisabled() const { return ldns_pkt_cd(pkt_); }
void Message::SetCheckingDisabled(bool v) { ldns_pkt_set_cd(pkt_, v); }
bool Message::AuthenticatedData() const { return ldns_pkt_ad(pkt_); }
void Message::SetAuthenticatedData(bool v) { ldns_pkt_set_ad(pkt_, v); }

std::vector<Question> Message::Questions() const {
  std::vector<Question> out;
  ldns_rr_list* l = ldns_pkt_question(pkt_);
  if (!l) return out;
  for (size_t i = 0; i < ldns_rr_list_rr_count(l); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(l, i);
    Question q;
    // A question without an owner keeps an empty name.
    if (ldns_rr_owner(rr)) q.Name = NameText(ldns_rr_owner(rr));
    q.Type = static_cast<uint16_t>(ldns_rr_get_type(rr));
    q.Class = static_cast<uint16_t>(ldns_rr_get_class(rr));
    out.push_back(std::move(q));
  }
  return out;
}

// Does for the first question what Questions does for the whole list, without building a vector.
std::optional<Question> Message::FirstQuestion() const {
  ldns_rr_list* l = ldns_pkt_question(pkt_);
  if (!l || ldns_rr_list_rr_count(l) == 0) return std::nullopt;
  ldns_rr* rr = ldns_rr_list_rr(l, 0);
  Question q;
  if (ldns_rr_owner(rr)) q.Name = NameText(ldns_rr_owner(rr));
  q.Type = static_cast<uint16_t>(ldns_rr_get_type(rr));
  q.Class = static_cast<uint16_t>(ldns_rr_get_class(rr));
  return q;
}

size_t Message::QuestionCount() const {
  ldns_rr_list* l = ldns_pkt_question(pkt_);
  return l ? ldns_rr_list_rr_count(l) : 0;
}

errors::Error Message::SetQuestion(const Question& q) {
  std::string n = q.Name;
  if (n.empty() || n.back() != '.') n += '.';
  // Parsed before the packet is touched, so after an error the old question is still in place.
  ldns_rdf* owner = ldns_dname_new_frm_str(n.c_str());
  if (!owner) return errors::New("set question: bad name " + q.Name);
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, owner);
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(q.Type));
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(q.Class));
  // Marks the record as a question, which has no TTL or data to write.
  ldns_rr_set_question(rr, true);
  ldns_rr_list* l = ldns_rr_list_new();
  ldns_rr_list_push_rr(l, rr);
  // Setting the new list only replaces the pointer, so the old list and its records are freed
  // first.
  if (ldns_pkt_question(pkt_)) ldns_rr_list_deep_free(ldns_pkt_question(pkt_));
  ldns_pkt_set_question(pkt_, l);
  // ldns keeps the header count apart from the list, and both packers write the stored count; the
  // two must be changed together.
  ldns_pkt_set_qdcount(pkt_, 1);
  return {};
}

std::vector<Record> Message::Records(Section s) const {
  std::vector<Record> out;
  ldns_rr_list* l = sectionList(pkt_, s);
  if (!l) return out;
  out.reserve(ldns_rr_list_rr_count(l));
  // The records are clones, so changing one does not alter the message; SetRecords puts a changed
  // set back.
  for (size_t i = 0; i < ldns_rr_list_rr_count(l); ++i) out.push_back(Record::Adopt(ldns_rr_clone(ldns_rr_list_rr(l, i))));
  return out;
}

size_t Message::Count(Section s) const {
  // Counts the records in the list, not the number stored in the header.
  ldns_rr_list* l = sectionList(pkt_, s);
  return l ? ldns_rr_list_rr_count(l) : 0;
}

void Message::SetRecords(Section s, std::vector<Record> records) {
  ldns_rr_list* l = ldns_rr_list_new();
  for (auto& r : records) {
    // Empty records are left out and so do not count in n.
    if (!r) continue;
    ldns_rr_list_push_rr(l, ldns_rr_clone(r.raw()));
  }
  uint16_t n = static_cast<uint16_t>(ldns_rr_list_rr_count(l));
  // Fetched before the switch, which overwrites the packet's pointer to it; it is freed once the
  // new list is in place.
  ldns_rr_list* old = sectionList(pkt_, s);
  switch (s) {
    case Section::Answer:
      ldns_pkt_set_answer(pkt_, l);
      ldns_pkt_set_ancount(pkt_, n);
      break;
    case Section::Authority:
      ldns_pkt_set_authority(pkt_, l);
      ldns_pkt_set_nscount(pkt_, n);
      break;
    case Section::Additional:
      ldns_pkt_set_additional(pkt_, l);
      ldns_pkt_set_arcount(pkt_, n);
      break;
  }
  if (old) ldns_rr_list_deep_free(old);
}

void Message::AddRecord(Section s, Record r) {
  if (!r) return;
  // The packet keeps the clone, since r frees its own record on return. ldns_pkt_push_rr also
  // raises the section's count.
  ldns_pkt_push_rr(pkt_, toLdns(s), ldns_rr_clone(r.raw()));
}

bool Message::IsTsig() const { return ldns_pkt_tsig(pkt_) != nullptr; }

bool Message::HasEdns() const { return ldns_pkt_edns(pkt_); }
uint16_t Message::EdnsUdpSize() const { return ldns_pkt_edns_udp_size(pkt_); }
// ldns takes a size above zero as a sign that EDNS is present, so setting one also turns EDNS on.
void Message::SetEdnsUdpSize(uint16_t size) { ldns_pkt_set_edns_udp_size(pkt_, size); }
bool Message::EdnsDo() const { return ldns_pkt_edns_do(pkt_); }
void Message::SetEdnsDo(bool v) { ldns_pkt_set_edns_do(pkt_, v); }
uint8_t Message::EdnsVersion() const { return ldns_pkt_edns_version(pkt_); }

std::vector<EdnsOption> Message::EdnsOptions() const {
  std::vector<EdnsOption> out;
  if (!ldns_pkt_edns(pkt_)) return out;
  // ldns may build this list from the raw option data on first request and keep it in the packet,
  // so this const method can change the packet underneath.
  ldns_edns_option_list* l = ldns_pkt_edns_get_option_list(pkt_);
  if (!l) return out;
  for (size_t i = 0; i < ldns_edns_option_list_get_count(l); ++i) {
    ldns_edns_option* o = ldns_edns_option_list_get_option(l, i);
    if (!o) continue;
    EdnsOption e;
    e.Code = static_cast<uint16_t>(ldns_edns_get_code(o));
    const uint8_t* d = ldns_edns_get_data(o);
    size_t n = ldns_edns_get_size(o);
    // An option without data is still reported, with empty Data.
    if (d && n) e.Data.assign(d, d + n);
    out.push_back(std::move(e));
  }
  return out;
}

void Message::SetEdnsOptions(const std::vector<EdnsOption>& options) {
  // A nonzero size makes ldns treat the message as having EDNS even when options is empty; a size
  // already set is kept.
  if (!ldns_pkt_edns(pkt_) && ldns_pkt_edns_udp_size(pkt_) == 0) ldns_pkt_set_edns_udp_size(pkt_, 512);
  ldns_edns_option_list* l = ldns_edns_option_list_new();
  for (const auto& o : options) {
    ldns_edns_option_list_push(
        l, ldns_edns_new_from_data(static_cast<ldns_edns_option_code>(o.Code), o.Data.size(), o.Data.data()));
  }
  // The raw option data would otherwise be packed when the list is empty.
  if (ldns_pkt_edns_data(pkt_)) {
    ldns_rdf_deep_free(ldns_pkt_edns_data(pkt_));
    ldns_pkt_set_edns_data(pkt_, nullptr);
  }
  // The packet owns the list from here on.
  ldns_pkt_set_edns_option_list(pkt_, l);
}

void Message::SetEdnsOption(const EdnsOption& option) {
  auto opts = EdnsOptions();
  bool replaced = false;
  for (auto& o : opts) {
    // Only the first option with this code is replaced, in its place; further ones with the same
    // code stay as they are.
    if (o.Code == option.Code) {
      o.Data = option.Data;
      replaced = true;
      break;
    }
  }
  if (!replaced) opts.push_back(option);
  SetEdnsOptions(opts);
}

// ldns regards EDNS as present when any one of several fields is set, so they are cleared
// together; one left over would bring the OPT record back. The upper bits of an extended code go
// too: 16 then reads as 0.
void Message::RemoveEdns() {
  if (ldns_pkt_edns_data(pkt_)) {
    ldns_rdf_deep_free(ldns_pkt_edns_data(pkt_));
    ldns_pkt_set_edns_data(pkt_, nullptr);
  }
  ldns_pkt_set_edns_option_list(pkt_, nullptr);
  ldns_pkt_set_edns_udp_size(pkt_, 0);
  ldns_pkt_set_edns_extended_rcode(pkt_, 0);
  ldns_pkt_set_edns_version(pkt_, 0);
  ldns_pkt_set_edns_z(pkt_, 0);
  pkt_->_edns_present = false;
}

// Builds a reply without records or EDNS from the query's id, opcode and first question. A code
// above 15 loses its upper bits in SetRcode, so such a reply needs SetExtendedRcode afterwards.
Message NewReply(const Message& query, int rcode) {
  Message r;
  r.SetId(query.Id());
  r.SetOpcode(query.Opcode());
  r.SetResponse(true);
  // The recursion and checking flags are carried over for standard queries only; with other
  // opcodes they stay clear.
  if (query.Opcode() == OpcodeQuery) {
    r.SetRecursionDesired(query.RecursionDesired());
    r.SetCheckingDisabled(query.CheckingDisabled());
  }
  if (auto q = query.FirstQuestion()) (void)r.SetQuestion(*q);
  r.SetRcode(rcode);
  return r;
}

}  // namespace vek::dns
