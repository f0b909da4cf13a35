/*
 * Checks base64 encoding against fixed vectors, decoding against damaged or sloppy text, and both
 * together on random data. The decoder has no error result here: for malformed text the tests pin
 * down exactly which bytes still come out. The decode helper turns those bytes into a string, so
 * that results with zero bytes compare in full.
 */
#include "delta/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ckpt {
namespace {

std::string decode(const std::string& text) {
  const Bytes out = base64_decode(text.data(), text.size());
  return std::string(out.begin(), out.end());
}

TEST(Base64Encode, RfcVectorsAndPadding) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\xFD", "//79"}, {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(base64_encode(data, c.bytes.size()), c.text) << c.text;
    // The length counts the padding: 4 bytes ("foob") fill two groups and so need 8 characters.
    EXPECT_EQ(base64_encoded_length(c.bytes.size()), c.text.size()) << c.text;
  }
}

TEST(Base64Encode, IntoWritesExactlyTheEncodedLength) {
  const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  // Five bytes encode to 8 characters, so the last four marks must survive; a terminating zero
  // would overwrite one of them.
  std::string buffer(12, '#');
  base64_encode_into(data, sizeof data, buffer.data());
  EXPECT_EQ(buffer, "AQIDBAU=####");
}

TEST(Base64Decode, LenientRules) {
  const struct {
    const char* what;
    std::string text;
    std::string bytes;
  } cases[] = {
      {"empty", "", ""},
      {"canonical", "TWFuTWE=TQ==", "ManMaM"},
      {"missing padding, two left", "TWFuTQ", "ManM"},
      {"missing padding, three left", "TWFuTWE", "ManMa"},
      {"line breaks between groups", "TWFu\nTWFu\r\nTQ==\n", "ManManM"},
      {"junk before a group", " \t=TWFu", "Man"},
      {"junk between first and second", "T \nWFu", "Man"},
      {"lone character left over", "TWFuT", "Man"},
      {"only junk", "====\n\n", ""},
      {"non-alphabet third and fourth", "TW-_", "M"},
      // A break between the second and third character takes the place of
      // the third: no second byte, and "F" becomes the fourth (value 5, with
      // zero bits from the third). The group then ends and "u" is alone.
      {"break inside a group", "TW\nFu", std::string("M\x05", 2)},
      {"padding third, letter fourth", "TQ=B", std::string("M\x01", 2)},
      {"text ends after the third", "TWF", "Ma"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.what;
}

TEST(Base64, RoundTripsRandomDataAndWrappedText) {
  std::mt19937 rng(7);
  // Up to 300 bytes covers each padding length many times and gives up to 400 characters, enough
  // for six wrapped lines.
  for (std::size_t length = 1; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string text = base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), length);
    ASSERT_EQ(decode(text), bytes) << length;

    std::string wrapped;
    // 76 is a multiple of 4, so each break falls between groups, where it is skipped. A break
    // inside a group would lose data, as the lenient cases show.
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    ASSERT_EQ(decode(wrapped), bytes) << "wrapped " << length;
    // Without padding the last group may have two or three characters, which must still give one
    // or two bytes.
    std::string unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_EQ(decode(unpadded), bytes) << "unpadded " << length;
  }
}

}  // namespace
}  // namespace ckpt
