// A DNS message: a thin owner of an ldns packet.
//
// Message parses from and packs to wire form and gives the parts of a
// message that the DNS proxy, the filter and the upstream code read or
// change. Everything else stays reachable through raw().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

struct ldns_struct_pkt;
struct ldns_struct_rr;
struct ldns_struct_rdf;

namespace vek::dns {

// Type and response-code numbers used by the proxy and its hooks.
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeTSIG = 250;
inline constexpr uint16_t ClassINET = 1;

inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeFormatError = 1;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeNotImplemented = 4;
inline constexpr int RcodeRefused = 5;
inline constexpr int RcodeBadVersion = 16;  // BADVERS: needs the OPT record's upper bits

inline constexpr uint8_t OpcodeQuery = 0;
inline constexpr uint8_t OpcodeNotify = 4;

// The name of a response code: "NOERROR", "SERVFAIL", "NXDOMAIN", ...; the
// number in decimal for one without a name.
std::string RcodeName(int rcode);

// A domain name in wire form (an ldns name field) as presentation text:
// labels joined by dots with the trailing dot, "." for the root; a
// backslash before each ".", ";", "(", ")" and backslash in a label, and any
// byte that is not a visible ASCII character as a backslash and three
// decimal digits. The same text as the library's own printer, made without
// its formatted output.
std::string NameText(const ldns_struct_rdf* name);

struct Question {
  std::string Name;  // absolute, with its trailing dot, letters as received
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
};

// One resource record (owning).
class Record {
 public:
  Record() = default;
  ~Record();
  Record(const Record& o);
  Record& operator=(const Record& o);
  Record(Record&& o) noexcept : rr_(o.rr_) { o.rr_ = nullptr; }
  Record& operator=(Record&& o) noexcept;

  // A record from its text form ("example.com. 60 IN A 192.0.2.1").
  static Result<Record> FromString(std::string_view text);
  // Takes ownership of rr.
  static Record Adopt(ldns_struct_rr* rr);

  explicit operator bool() const { return rr_ != nullptr; }
  std::string Owner() const;  // with its trailing dot
  // Sets the owner name (absolute or not: a trailing dot is added).
  errors::Error SetOwner(std::string_view name);
  uint16_t Type() const;
  uint16_t Class() const;
  uint32_t Ttl() const;
  void SetTtl(uint32_t ttl);
  // The text form: owner, TTL, class, type and data separated by white space
  // (no trailing line feed).
  std::string String() const;

  ldns_struct_rr* raw() const { return rr_; }

 private:
  explicit Record(ldns_struct_rr* rr) : rr_(rr) {}
  ldns_struct_rr* rr_ = nullptr;
};

struct EdnsOption {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;
  bool operator==(const EdnsOption&) const = default;
};

enum class Section { Answer, Authority, Additional };

class Message {
 public:
  // An empty message (id 0, no flags, no records).
  Message();
  ~Message();
  Message(const Message& o);
  Message& operator=(const Message& o);
  Message(Message&& o) noexcept : pkt_(o.pkt_) { o.pkt_ = nullptr; }
  Message& operator=(Message&& o) noexcept;

  // A query for name (absolute or not) and type, with recursion desired and a
  // random id.
  static Message NewQuery(std::string_view name, uint16_t type);
  // Parses wire bytes; the error text says what was wrong.
  static Result<Message> Parse(std::span<const uint8_t> wire);
  // Wire form, with name compression.
  Result<std::vector<uint8_t>> Pack() const;

  uint16_t Id() const;
  void SetId(uint16_t id);
  bool Response() const;  // QR
  void SetResponse(bool v);
  uint8_t Opcode() const;
  void SetOpcode(uint8_t op);
  int Rcode() const;  // the header's four bits
  void SetRcode(int rcode);
  // The whole response code: the header's four bits below the eight upper
  // bits of the OPT record. Setting one above 15 needs an OPT record, which
  // it adds.
  int ExtendedRcode() const;
  void SetExtendedRcode(int rcode);
  bool Authoritative() const;
  void SetAuthoritative(bool v);
  bool Truncated() const;  // TC
  void SetTruncated(bool v);
  bool RecursionDesired() const;
  void SetRecursionDesired(bool v);
  bool RecursionAvailable() const;
  void SetRecursionAvailable(bool v);
  bool CheckingDisabled() const;
  void SetCheckingDisabled(bool v);
  bool AuthenticatedData() const;
  void SetAuthenticatedData(bool v);

  std::vector<dns::Question> Questions() const;
  std::optional<dns::Question> FirstQuestion() const;
  size_t QuestionCount() const;
  // Replaces the question section with one question.
  errors::Error SetQuestion(const dns::Question& q);

  // Copies of a section's records, in order.
  std::vector<Record> Records(Section s) const;
  std::vector<Record> Answer() const { return Records(Section::Answer); }
  std::vector<Record> Authority() const { return Records(Section::Authority); }
  std::vector<Record> Additional() const { return Records(Section::Additional); }
  size_t Count(Section s) const;
  void SetRecords(Section s, std::vector<Record> records);
  void AddRecord(Section s, Record r);

  // True when the last additional record is a TSIG record.
  bool IsTsig() const;

  // EDNS0 (the OPT record, which ldns keeps apart from the additional
  // section). HasEdns is true when the message carries an OPT record.
  bool HasEdns() const;
  uint16_t EdnsUdpSize() const;
  // Sets the payload size, adding an OPT record when there is none.
  void SetEdnsUdpSize(uint16_t size);
  bool EdnsDo() const;
  void SetEdnsDo(bool v);
  uint8_t EdnsVersion() const;
  // The options of the OPT record, local ones (65001-65534) included.
  std::vector<EdnsOption> EdnsOptions() const;
  // Replaces the options (adding an OPT record when there is none).
  void SetEdnsOptions(const std::vector<EdnsOption>& options);
  // Replaces the option with this code, or appends it.
  void SetEdnsOption(const EdnsOption& option);
  // Drops the OPT record.
  void RemoveEdns();

  ldns_struct_pkt* raw() const { return pkt_; }
  // Takes ownership of pkt.
  static Message Adopt(ldns_struct_pkt* pkt);

 private:
  explicit Message(ldns_struct_pkt* pkt) : pkt_(pkt) {}
  ldns_struct_pkt* pkt_ = nullptr;
};

// True when the message on the wire holds more than one OPT record, in any
// section: the library keeps one of the additional section's and no trace of
// the others. Walks the records only when there are two or more.
bool HasSeveralOptRecords(std::span<const uint8_t> wire);

// The wire form of a message without OPT and TSIG records, byte for byte
// what the library's packer gives, made without it (Message::Pack uses it
// first); nullopt for any other message, which the library packs.
std::optional<std::vector<uint8_t>> PackDirect(const ldns_struct_pkt* pkt);

// The reply skeleton to query: id and opcode copied, response flag set; for
// a standard query the recursion-desired and checking-disabled bits copied;
// the first question copied; response code as given.
Message NewReply(const Message& query, int rcode);

}  // namespace vek::dns
