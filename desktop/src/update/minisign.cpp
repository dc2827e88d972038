/*
 * Checks a file against a minisign signature with libsodium and, on request, that it was signed
 * for a given version. The decoders turn Base64 text into fixed-size fields and return nothing on
 * malformed input, which verify maps to its failure messages. An empty Status means that every
 * requested check passed.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "lib/text.hpp"

namespace varnel_app::updates {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBadSignature = "The signature verification failed";
constexpr const char* kOtherKey = "The signature was created with a different key than the one provided";
constexpr const char* kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

std::optional<std::string> base64(std::string_view text) {
  // Decoded data is never longer than its Base64 text, so this size is enough: "QUJD" needs 3 of
  // its 4 bytes.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Line breaks are skipped. Because an end pointer is passed, libsodium reports success even when
  // it stops at a foreign character, so the comparison with the text's end is what rejects
  // trailing junk.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_sig{};
};

// The setting wraps the two-line public-key file in Base64.
std::optional<PublicKey> decode_public_key(const std::string& setting) {
  const auto file = base64(setting);
  if (!file) return std::nullopt;
  const auto ls = varnel_core::lines(*file);
  // The first line is a comment and is ignored; the key is on the second.
  if (ls.size() < 2) return std::nullopt;
  const auto raw = base64(ls[1]);
  // Two bytes of algorithm, 8 of key id and 32 of key make 42. The exact size must be checked
  // before the copies below, which read at fixed offsets.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed")) return std::nullopt;
  PublicKey pk;
  std::memcpy(pk.id.data(), raw->data() + 2, 8);
  std::memcpy(pk.key.data(), raw->data() + 10, pk.key.size());
  return pk;
}

// The feed's signature wraps the four-line signature file in Base64.
std::optional<Signature> decode_signature(const std::string& field) {
  const auto file = base64(field);
  if (!file) return std::nullopt;
  const auto ls = varnel_core::lines(*file);
  static constexpr std::string_view kTrusted = "trusted comment: ";
  // The lines are a comment, the file signature, the trusted comment and the global signature, in
  // that order.
  if (ls.size() < 4 || !ls[2].starts_with(kTrusted)) return std::nullopt;
  const auto raw = base64(ls[1]);
  const auto global = base64(ls[3]);
  // The file signature is 2 + 8 + 64 = 74 bytes; the global one is a bare 64, without algorithm or
  // key id.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return std::nullopt;
  Signature s;
  // Only the case of the second letter tells the two kinds apart: "ED" signs a hash of the file,
  // "Ed" the file itself.
  if (raw->starts_with("ED"))
    s.prehashed = true;
  else if (raw->starts_with("Ed"))
    s.prehashed = false;
  else
    return std::nullopt;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, s.sig.size());
  // The prefix is dropped because the global signature covers only the text after it; that text
  // must stay byte for byte as it was.
  s.trusted_comment = ls[2].substr(kTrusted.size());
  std::memcpy(s.global_sig.data(), global->data(), s.global_sig.size());
  return s;
}

// What the file signature covers: BLAKE2b-512 of the file for prehashed signatures, else the file.
std::optional<std::string> signed_message(const fs::path& file, bool prehashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The one-shot check needs the whole message in one buffer, so this kind loads the entire file
  // into memory.
  if (!prehashed) return std::string(std::istreambuf_iterator<char>(in), {});
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
  return hash;
}

// The version that the trusted comment names: its tab-separated field "version:...".
std::optional<std::string> signed_version(const std::string& trusted_comment) {
  for (const auto& field : varnel_core::split(trusted_comment, '\t'))
    if (field.starts_with("version:")) return field.substr(8);
  return std::nullopt;
}

}  // namespace

// Key id, then the file signature, then the global signature over the trusted comment; the version
// in the trusted comment is read only once all three passed.
Status verify(const fs::path& file, const std::string& signature, const std::string& pubkey,
              const std::optional<std::string>& signed_for) {
  const auto pk = decode_public_key(pubkey);
  if (!pk) return Failure{"The configured updater public key is not a valid minisign public key"};
  const auto sig = decode_signature(signature);
  if (!sig) return Failure{kBadSignature};
  // Compared before the file is read, so that a wrong key gets its own message. The id proves
  // nothing by itself; the signature checks below do.
  if (sig->key_id != pk->id) return Failure{kOtherKey};
  const auto message = signed_message(file, sig->prehashed);
  // A file that cannot be opened is reported as a bad signature too.
  if (!message || crypto_sign_verify_detached(sig->sig.data(), reinterpret_cast<const unsigned char*>(message->data()),
                                              message->size(), pk->key.data()) != 0)
    return Failure{kBadSignature};
  // The global signature covers the 64 raw signature bytes followed by the comment. This ties the
  // comment to this file's signature, so a comment taken from another release fails here.
  std::string global(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_sig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), pk->key.data()) != 0)
    return Failure{kBadSignature};
  if (signed_for) {
    const auto version = signed_version(sig->trusted_comment);
    if (!version) return Failure{kUnsignedVersion};
    // An exact text comparison: two spellings of the same version count as different.
    if (*version != *signed_for)
      return Failure{"The update was signed for version " + *version + " but the update endpoint announced version " +
                     *signed_for +
                     ". The endpoint response may have been tampered with to force installing a different release."};
  }
  return {};
}

}  // namespace varnel_app::updates
