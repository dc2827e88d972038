/*
 * Builds the Authorization header value for an S3 request, working from the request's fields alone
 * and keeping no state. The request is flattened into one canonical text, whose SHA-256 goes, with
 * the time and scope, into the string to sign; a key derived from the secret then signs that
 * string. Header names and values pass through the same normalisation for the canonical text and
 * for the SignedHeaders list, so the two agree. The date passed in must be the one sent as
 * x-amz-date, or the server computes a different signature.
 */
#include "s3/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "lib/text.hpp"

namespace varnel_core::s3::sigv4 {
namespace {

// Header values are signed trimmed, with runs of spaces collapsed to one.
std::string trim_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A run of blanks is only remembered here and written as one space before the next other
      // character, so leading and trailing blanks vanish: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Lower-case names, sorted; values trimmed.
Pairs canonical_headers(const Pairs& headers) {
  Pairs out;
  out.reserve(headers.size());
  for (const auto& [k, v] : headers) out.emplace_back(ascii_lower(k), trim_value(v));
  // Stable, so headers whose names are equal after lower-casing keep the order they were given in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string signed_header_names(const Pairs& canon) {
  std::string out;
  for (const auto& [k, v] : canon) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string scope(const std::string& region, const std::string& date) {
  // The first eight characters of the YYYYMMDDTHHMMSSZ time are the day, which must match the day
  // used to derive the signing key.
  return date.substr(0, 8) + "/" + region + "/s3/aws4_request";
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so bytes from 0x80 up give valid table indexes and a valid isalnum argument; 0xC3
  // becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string canonical_query(const Pairs& query) {
  Pairs enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorted after encoding and as pairs, not as joined text: "a" comes before "a-b", while "a-b="
  // would sort before "a=".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonical_request(const Request& req) {
  const Pairs canon = canonical_headers(req.headers);
  std::string out = req.method + "\n" + req.path + "\n" + canonical_query(req.query) + "\n";
  for (const auto& [k, v] : canon) out += k + ":" + v + "\n";
  // Each header line already ends in a newline, so this one adds the blank line that closes the
  // header block.
  out += "\n" + signed_header_names(canon) + "\n" + req.payload_hash;
  return out;
}

std::string string_to_sign(const Request& req, const std::string& region, const std::string& date) {
  return "AWS4-HMAC-SHA256\n" + date + "\n" + scope(region, date) + "\n" + sha256_hex(canonical_request(req));
}

std::string signature(const Request& req, const Keys& keys, const std::string& region, const std::string& date) {
  // Each step's raw 32-byte digest, not its hex, is the key of the next; only the final signature
  // is turned into hex.
  const std::string k_date = hmac_sha256("AWS4" + keys.secret_key, date.substr(0, 8));
  const std::string k_region = hmac_sha256(k_date, region);
  const std::string k_service = hmac_sha256(k_region, "s3");
  const std::string k_signing = hmac_sha256(k_service, "aws4_request");
  return to_hex(hmac_sha256(k_signing, string_to_sign(req, region, date)));
}

std::string authorization(const Request& req, const Keys& keys, const std::string& region, const std::string& date) {
  return "AWS4-HMAC-SHA256 Credential=" + keys.access_key + "/" + scope(region, date) +
         ",SignedHeaders=" + signed_header_names(canonical_headers(req.headers)) +
         ",Signature=" + signature(req, keys, region, date);
}

}  // namespace varnel_core::s3::sigv4
