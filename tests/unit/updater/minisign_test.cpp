// Signature checks against keys and signatures that the real minisign program makes, in its
// default (BLAKE2b-prehashed) and legacy modes, and what each kind of tampering is refused with.

#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using testing::MinisignKey;
using testing::read_file;
using testing::TempDir;
using testing::to_base64;
using testing::write_file;

// Checks update signatures against keys and signatures made by the real minisign program, through
// the MinisignKey helper. Each test gets a fresh key, a 100 KiB random update file written into a
// temporary directory, and that key's public key parsed into `trusted`. The tests sign the file in
// the prehashed mode, the legacy mode or both, then either pass the signature to
// verify_minisign_signature unchanged or alter the file, the key or the signature's text first.
// Each refusal is checked against its exact error text, so a change to a message in the verifier
// must be matched here.
std::string random_bytes(size_t size) {
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// The signature file behind a manifest's base64 text, and back.
std::string decode(const std::string& base64) {
  // The base64 text is always at least as long as the bytes it decodes to, so this buffer never
  // needs to grow; it is cut to the decoded length afterwards.
  std::string bytes(base64.size(), '\0');
  size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), base64.data(),
                    base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  bytes.resize(length);
  return bytes;
}

class MinisignTest : public ::testing::Test {
 protected:
  // The order matters: the key must exist before its public key can be read, and the update file
  // must be on disk before any test asks the helper to sign it.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_TRUE(key.made()) << "minisign could not make a key";
    write_file(dir / "update.bin", data);
    const auto public_key = read_minisign_public_key(key.public_key_setting());
    ASSERT_TRUE(public_key) << public_key.error();
    // Every test verifies against this parsed key, not against the helper's own copy, so a parsing
    // fault shows up in every test.
    trusted = *public_key;
  }

  MinisignKey key;
  TempDir dir;
  // 100 × 1024 = 102400 random bytes, large enough that the prehashed and legacy modes really hash
  // different amounts of input.
  std::string data = random_bytes(100 * 1024);
  MinisignPublicKey trusted;
};

TEST_F(MinisignTest, AcceptsBothModesOfMinisign) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // The signature arrives as base64 of the whole signature file, the form a manifest carries.
    const std::string signature = key.sign(dir / "update.bin", legacy);
    // The fixture really is of the mode it claims: the algorithm leads the signature line.
    const std::string file = decode(signature);
    // The second line of the file is base64 of the signature blob; its first four base64
    // characters decode to exactly three bytes, the first two of which are the algorithm tag.
    const auto line = file.substr(file.find('\n') + 1, 4);
    EXPECT_EQ(decode(line).substr(0, 2), legacy ? "Ed" : "ED");

    // On success the verifier's value is the trusted comment text, compared below with the
    // helper's comment.
    const auto verified = verify_minisign_signature(trusted, signature, data);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, "test release");
  }
}

TEST_F(MinisignTest, ReadsTheKeyIdMinisignShows) {
  EXPECT_EQ(minisign_key_id_text(trusted.key_id), key.key_id());
  // Little-endian, and like minisign without leading zeros (one key in sixteen starts with one).
  const std::pair<std::array<unsigned char, 8>, std::string> cases[] = {
      {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}, "F123456789ABCDEF"},
      {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, "123456789ABCDEF"},
      {{0x34, 0x12, 0, 0, 0, 0, 0, 0}, "1234"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(minisign_key_id_text(id), text);
}

TEST_F(MinisignTest, RefusesADifferentFile) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = key.sign(dir / "update.bin", legacy);
    // Flips the lowest bit of the first byte, the middle byte (51200) and the last byte (102399),
    // so a change at either end or in the middle is caught in both modes.
    for (const size_t at : {size_t{0}, data.size() / 2, data.size() - 1}) {
      std::string changed = data;
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      const auto verified = verify_minisign_signature(trusted, signature, changed);
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), "the update file does not match its signature");
    }
    // A shortened file and an empty one must also be refused; only the failure itself is checked,
    // not its message.
    EXPECT_FALSE(verify_minisign_signature(trusted, signature, data.substr(1)));
    EXPECT_FALSE(verify_minisign_signature(trusted, signature, ""));
  }
}

TEST_F(MinisignTest, RefusesASignatureOfAnotherKey) {
  const MinisignKey other;
  ASSERT_TRUE(other.made());
  // The other key signs the same bytes, so the only cause of refusal is the key id, and the
  // message names both ids.
  const auto verified = verify_minisign_signature(trusted, other.sign(dir / "update.bin"), data);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the update is signed with the key " + other.key_id() + ", not with the key " +
                                  key.key_id() + " that the program trusts");
}

TEST_F(MinisignTest, RefusesAnAlteredTrustedComment) {
  const std::string file = decode(key.sign(dir / "update.bin", false, "version 2.0.1"));
  const auto at = file.find("version 2.0.1");
  ASSERT_NE(at, std::string::npos);
  std::string altered = file;
  // "version 2.0.1" is 13 characters and the replacement has the same length, so the file's layout
  // stays intact and only the comment's content changes.
  altered.replace(at, 13, "version 9.9.9");
  const auto verified = verify_minisign_signature(trusted, to_base64(altered), data);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the trusted comment of the update signature does not match its signature");
}

TEST_F(MinisignTest, RefusesMalformedSignatures) {
  // The file has four lines: an untrusted comment, the base64 signature, the trusted comment and
  // the base64 global signature over the signature and that comment.
  const std::string file = decode(key.sign(dir / "update.bin"));
  const auto first_break = file.find('\n');
  const auto second_break = file.find('\n', first_break + 1);
  const std::string signature_line = file.substr(first_break + 1, second_break - first_break - 1);
  std::string other_algorithm = file;
  // Keeps the signature bytes but swaps the two-byte algorithm tag for one that is neither mode.
  other_algorithm.replace(first_break + 1, signature_line.size(),
                          to_base64("Xx" + decode(signature_line).substr(2)));

  struct Case {
    std::string signature;
    std::string reason;
  };
  // The rows run from an empty input and text that is not base64, through files with too few
  // lines, to files whose signature line, algorithm or global signature line is wrong; "AAAA"
  // decodes to only three bytes, far too short for either line.
  const Case cases[] = {
      {"", "it is not a minisign signature file"},
      {"not base64!", "it is not base64 text"},
      {to_base64("hello"), "it is not a minisign signature file"},
      {to_base64(file.substr(0, second_break + 1)), "it is not a minisign signature file"},
      {to_base64(file.substr(0, first_break + 1) + "AAAA\n" + file.substr(second_break + 1)),
       "its signature line is malformed"},
      {to_base64(other_algorithm), "its algorithm is neither Ed nor ED"},
      {to_base64(file.substr(0, file.rfind('\n', file.size() - 2) + 1) + "AAAA\n"),
       "its global signature line is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto verified = verify_minisign_signature(trusted, c.signature, data);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "the update signature is not valid: " + c.reason);
  }
  // Windows line breaks and a wrapped base64 text are the same file.
  std::string crlf;
  // Turns every LF into CRLF, so the verifier must accept both line endings.
  for (const char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string wrapped = to_base64(crlf);
  // Inserts a newline every 76 characters; the step is 77 because each insertion shifts the rest
  // by one (76, 153, 230, …).
  for (size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
  const auto verified = verify_minisign_signature(trusted, wrapped, data);
  EXPECT_TRUE(verified) << verified.error();
}

TEST_F(MinisignTest, RefusesMalformedPublicKeys) {
  // A public-key file is exactly two lines, a comment and the base64 key line.
  const std::string file = read_file(key.public_file());
  const std::string key_line = file.substr(file.find('\n') + 1);
  struct Case {
    std::string setting;
    std::string reason;
  };
  // These cover text that is not base64, a key line alone, a third line, a key line that is too
  // short, and a 42-byte line carrying the prehashed signature tag "ED" instead of a key's "Ed".
  const Case cases[] = {
      {"%%%", "it is not base64 text"},
      {to_base64(key_line), "it is not a minisign public-key file (a comment line and a key line)"},
      {to_base64(file + "extra\n"), "it is not a minisign public-key file (a comment line and a key line)"},
      {to_base64(file.substr(0, file.find('\n') + 1) + "RWQAAAA=\n"),
       "its key line is not a minisign Ed25519 key"},
      // A signature's first line in place of the key line.
      {to_base64(file.substr(0, file.find('\n') + 1) + to_base64("ED" + std::string(40, 'k')) + "\n"),
       "its key line is not a minisign Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto read = read_minisign_public_key(c.setting);
    ASSERT_FALSE(read);
    // Each refusal carries a common prefix followed by the specific reason.
    EXPECT_EQ(read.error(), "the update public key is not valid: " + c.reason);
  }
}

}  // namespace
}  // namespace vm
