/*
 * Turns the device's UUID text into the 16-byte tag, adds that tag to queries, and builds the
 * health-probe query that carries it too. Ordinary queries are tagged through the message's own
 * EDNS calls, while the probe gets hand-made ldns records.
 */
#include "common/dnsfilter/tag.h"

#include <ldns/ldns.h>

#include <fmt/format.h>

namespace vek::dnsfilter {
namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex decoder's complaint about one byte.
errors::Error invalidByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return errors::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, char(c)));
  return errors::New(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
}

// OPT reuses two header fields: the class holds the UDP payload size, and the TTL holds the
// extended response code, version and flags. The record takes ownership of the name and data
// pushed into it.
ldns_rr* newOpt(uint16_t udpSize, const std::vector<uint8_t>& rdata) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rdf* root = ldns_dname_new_frm_str(".");
  ldns_rr_set_owner(rr, root);
  ldns_rr_set_type(rr, LDNS_RR_TYPE_OPT);
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(udpSize));
  ldns_rr_set_ttl(rr, 0);
  if (!rdata.empty()) ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, rdata.size(), rdata.data()));
  return rr;
}

}  // namespace

Result<DeviceTag> UUIDv4StringToByteArray(std::string_view uuid) {
  if (uuid.size() != 36) return Fail(errors::New("invalid UUID"));
  // Digit groups: [0,8) [9,13) [14,18) [19,23) [24,36).
  static constexpr std::pair<size_t, size_t> groups[] = {{0, 8}, {9, 13}, {14, 18}, {19, 23}, {24, 36}};
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  // The groups hold 32 digits, which fill the 16 bytes exactly, and the length check above keeps i
  // + 1 inside the text.
  for (auto [from, to] : groups) {
    for (size_t i = from; i < to; i += 2) {
      int hi = hexValue(uuid[i]);
      if (hi < 0) return Fail(invalidByte(uuid[i]));
      int lo = hexValue(uuid[i + 1]);
      if (lo < 0) return Fail(invalidByte(uuid[i + 1]));
      b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  // For "00112233-4455-6677-...", b starts 00 11 22 33 44 55 66 77 and the tag starts 33 22 11 00
  // 55 44 77 66.
  return DeviceTag{b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6],
                   b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

TagResult tagQuery(dns::Message& query, const DeviceTag& tag, uint16_t udpSize) {
  TagResult res;
  // Noted before SetEdnsOptions below gives the query an OPT record.
  res.addedOpt = !query.HasEdns();
  auto stripped = dnsproxy::StripDeviceTag(query);
  res.strippedCopies = stripped.strippedCopies;
  res.strayOptRecords = stripped.strayOptRecords;
  auto opts = query.EdnsOptions();
  opts.push_back(dns::EdnsOption{kDeviceTagOptionCode, std::vector<uint8_t>(tag.begin(), tag.end())});
  query.SetEdnsOptions(opts);
  // A client that sent its own OPT record keeps its payload size and flags.
  if (res.addedOpt) {
    query.SetEdnsUdpSize(udpSize);
    query.SetEdnsDo(false);
  }
  return res;
}

dns::Message PingDnsMessage(const std::string& probeName, const DeviceTag& tag) {
  dns::Message m;
  m.SetId(1001);
  m.SetOpcode(dns::OpcodeQuery);
  (void)m.SetQuestion(dns::Question{probeName, dns::TypeA, dns::ClassINET});
  // The option in wire form, high byte first: code fd f4, length 00 10, then the 16 tag bytes, 20
  // bytes in all.
  std::vector<uint8_t> option = {static_cast<uint8_t>(kDeviceTagOptionCode >> 8),
                                 static_cast<uint8_t>(kDeviceTagOptionCode & 0xff), 0, 16};
  option.insert(option.end(), tag.begin(), tag.end());
  // Both OPT records go into the additional section as they are: ldns keeps
  // one OPT apart from the records, and the probe carries two.
  m.AddRecord(dns::Section::Additional, dns::Record::Adopt(newOpt(1232, {})));
  m.AddRecord(dns::Section::Additional, dns::Record::Adopt(newOpt(0, option)));
  return m;
}

std::string tagHex(const DeviceTag& tag) {
  std::string s;
  for (auto b : tag) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace vek::dnsfilter
