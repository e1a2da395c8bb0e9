/*
 * Tells PNG, JPEG and GIF bytes apart by their signature and reads the format, width and height
 * from the header. DecodeImageConfig picks a reader by signature; that reader checks the length
 * before it uses the byte helpers, which check nothing themselves. PNG and GIF keep the size at
 * fixed offsets, while in a JPEG it has to be searched for marker by marker. No state is kept
 * between calls.
 */
#include "shoppdf/image_header.h"

#include <zlib.h>

#include <cstdint>

namespace spindrake::shoppdf {

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// Big-endian, as PNG stores its numbers; the caller makes sure that four bytes are there. The cast
// to uint8_t comes first because a plain char may be signed, and 0x89 would then widen to a
// negative number.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

uint32_t be16(std::string_view b, size_t at) { return (uint32_t(uint8_t(b[at])) << 8) | uint8_t(b[at + 1]); }

uint32_t le16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8); }

bool validPNGDepth(unsigned colorType, unsigned depth) {
  switch (colorType) {
    case 0:  // grey
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:  // palette
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:  // RGB
    case 4:  // grey and alpha
    case 6:  // RGBA
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// The signature, then the IHDR chunk, which must come first.
base::Result<ImageConfig> pngConfig(std::string_view b) {
  // 33 bytes: signature, chunk length, chunk type, the IHDR data and its CRC, so the offsets read
  // below are all in range.
  constexpr size_t kIHDREnd = 8 + 4 + 4 + 13 + 4;
  if (b.size() < kIHDREnd) {
    return base::Fail("png: truncated header");
  }
  if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") {
    return base::Fail("png: invalid header: the IHDR chunk does not come first");
  }
  // The CRC of a PNG chunk covers the type and the data but not the length, so it runs over 17
  // bytes from byte 12.
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(b.data() + 12), 4 + 13);
  if (crc != be32(b, 8 + 4 + 4 + 13)) {
    return base::Fail("png: invalid header: checksum mismatch");
  }
  const uint32_t w = be32(b, 16);
  const uint32_t h = be32(b, 20);
  // PNG limits both sides to 2^31 - 1, which also lets them fit the int fields.
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) {
    return base::Fail("png: invalid header: bad image size");
  }
  const unsigned depth = uint8_t(b[24]);
  const unsigned colorType = uint8_t(b[25]);
  // Bytes 26 and 27 are the compression and filter methods, where 0 is the one defined value; byte
  // 28 is the interlace method, 0 or 1.
  if (!validPNGDepth(colorType, depth) || b[26] != 0 || b[27] != 0 || uint8_t(b[28]) > 1) {
    return base::Fail("png: invalid header: unsupported colour type, depth or method");
  }
  return ImageConfig{"png", int(w), int(h)};
}

bool isSOF(uint8_t m) {
  // Start-of-frame markers of every coding process; C4 (DHT), C8 (JPG) and
  // CC (DAC) share the range but are not frames.
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Walks the marker segments after SOI up to the first frame header.
base::Result<ImageConfig> jpegConfig(std::string_view b) {
  size_t at = 2;
  for (;;) {
    if (at >= b.size() || uint8_t(b[at]) != 0xFF) {
      return base::Fail(at >= b.size() ? "jpeg: truncated header" : "jpeg: invalid header: marker expected");
    }
    while (at < b.size() && uint8_t(b[at]) == 0xFF) {
      ++at;  // fill bytes
    }
    if (at >= b.size()) {
      return base::Fail("jpeg: truncated header");
    }
    const uint8_t m = uint8_t(b[at++]);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      continue;  // segments without a length
    }
    if (m == 0xD9 || m == 0xDA) {
      return base::Fail("jpeg: invalid header: no frame header before the image data");
    }
    if (at + 2 > b.size()) {
      return base::Fail("jpeg: truncated header");
    }
    // The length counts its own two bytes but not the marker, so 2 is the smallest valid value.
    // Adding it to `at` lands on the next marker: a length of 16 at offset 4 leads to offset 20.
    const size_t len = be16(b, at);
    if (len < 2) {
      return base::Fail("jpeg: invalid header: bad segment length");
    }
    if (at + len > b.size()) {
      return base::Fail("jpeg: truncated header");
    }
    if (isSOF(m)) {
      // The component count at `at` + 7 is the last byte read, after the precision byte, the
      // height and the width.
      if (len < 8) {
        return base::Fail("jpeg: invalid header: short frame header");
      }
      const uint32_t h = be16(b, at + 3);
      const uint32_t w = be16(b, at + 5);
      const unsigned components = uint8_t(b[at + 7]);
      if (w == 0 || h == 0) {
        return base::Fail("jpeg: invalid header: bad image size");
      }
      if (components != 1 && components != 3 && components != 4) {
        return base::Fail("jpeg: invalid header: unsupported number of components");
      }
      return ImageConfig{"jpeg", int(w), int(h)};
    }
    at += len;
  }
}

base::Result<ImageConfig> gifConfig(std::string_view b) {
  if (b.size() < 10) {
    return base::Fail("gif: truncated header");
  }
  // GIF numbers are little-endian: the bytes 40 01 give 0x0140, which is 320.
  const uint32_t w = le16(b, 6);
  const uint32_t h = le16(b, 8);
  if (w == 0 || h == 0) {
    return base::Fail("gif: invalid header: bad image size");
  }
  return ImageConfig{"gif", int(w), int(h)};
}

}  // namespace

base::Result<ImageConfig> DecodeImageConfig(std::string_view bytes) {
  if (bytes.starts_with(kPNGSignature)) {
    return pngConfig(bytes);
  }
  if (bytes.starts_with("\xFF\xD8")) {
    return jpegConfig(bytes);
  }
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
    return gifConfig(bytes);
  }
  return base::Fail("image: unknown format");
}

}  // namespace spindrake::shoppdf
