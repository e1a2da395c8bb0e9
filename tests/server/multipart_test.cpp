/*
 * Builds multipart/form-data bodies by hand and checks what the parser makes of them. part() and
 * closing() frame the pieces with one shared boundary, and the tests feed the result either in
 * slices through MultipartParser::Write followed by Finish, or in one call through ParseMultipart.
 * The form that comes out is read back through its values and files, held in memory or spilled to
 * disk. Refused input is judged by its error class, malformed or too large, with the message used
 * just for the failure report.
 */
#include "server/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"

namespace spindrake::server {
namespace {

// The bare boundary, as the parser takes it; the leading dashes of each delimiter are added by the
// helpers below.
constexpr const char* kB = "XyZ123";

// The last CRLF belongs to the delimiter that follows, not to the data. That lets parts be joined
// by plain concatenation, and the parser must not hand those two bytes out as content.
std::string part(std::string_view headers, std::string_view data) {
  return std::string("--") + kB + "\r\n" + std::string(headers) + "\r\n\r\n" + std::string(data) + "\r\n";
}
// The two extra dashes mark the end of the form; a body that stops without them is refused in
// RefusedBodies.
std::string closing() { return std::string("--") + kB + "--\r\n"; }

// The first file holds a line starting with --XyZ12, one character short of the real delimiter,
// and ends in a CRLF of its own. A parser that matches too early or trims too much would damage
// exactly this part.
std::string sampleBody() {
  // On the wire the first filename has a doubled backslash after C: and a single one before
  // frame.step; the doubled one collapses to one. The third part writes its header name in lower
  // case and its filename percent-encoded, where %C3%B6 is one UTF-8 character.
  return part("Content-Disposition: form-data; name=\"one_shot\"", "true") +
         part("Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\work\\frame.step\"\r\n"
              "Content-Type: application/octet-stream",
              "ISO-10303-21;\r\n--XyZ12 almost a boundary\r\n") +
         part("content-disposition: form-data; name=\"file\"; filename*=UTF-8''b%C3%B6m.csv", "a,b") +
         closing();
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value_or(""), "abc");
  // The media type is matched without regard to case, and quotes let a boundary hold a space and a
  // colon; the quotes themselves are dropped.
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; boundary=\"a b:c\"").value_or(""), "a b:c");
  // An empty boundary counts the same as a missing one, and multipart/mixed is refused even though
  // its boundary is usable.
  for (const char* bad : {"", "application/x-www-form-urlencoded", "multipart/form-data",
                          "multipart/form-data; boundary=", "multipart/mixed; boundary=abc"}) {
    auto b = MultipartBoundary(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(b.error().Is(ErrMultipartMalformed)) << bad;
  }
}

TEST(Multipart, ValuesAndFilesInFormOrderWhateverThePieces) {
  const std::string body = sampleBody();
  // Besides the whole body at once, pieces of 1, 3 and 7 bytes split delimiters, line breaks and
  // headers between Write calls. The form must come out the same each time.
  for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
    MultipartParser p(kB);
    // substr shortens the last piece to what is left, so the body length need not be a multiple of
    // the piece.
    for (std::size_t i = 0; i < body.size(); i += piece) {
      ASSERT_TRUE(p.Write(std::string_view(body).substr(i, piece))) << piece;
    }
    auto form = p.Finish();
    ASSERT_TRUE(form) << form.error().message();
    EXPECT_EQ(form->Value("one_shot").value_or(""), "true");
    auto files = form->Files("file");
    ASSERT_EQ(files.size(), 2u);
    // A backslash escapes only a special character: the Windows path stays.
    EXPECT_EQ(files[0]->filename, "C:\\work\\frame.step");
    EXPECT_EQ(files[0]->contentType, "application/octet-stream");
    // The CRLF at the end is file content: the body has two in a row here, and just the second
    // belongs to the delimiter.
    EXPECT_EQ(files[0]->ReadAll().value_or(""), "ISO-10303-21;\r\n--XyZ12 almost a boundary\r\n");
    EXPECT_EQ(files[1]->filename, "b\xC3\xB6m.csv");
    EXPECT_EQ(files[1]->ReadAll().value_or(""), "a,b");
    EXPECT_FALSE(files[0]->spilled());
  }
}

TEST(Multipart, PreambleAndEpilogueAreIgnoredPartsWithoutNameSkipped) {
  // The part holding "lost" is well formed but has no name, so it disappears without an error and
  // leaves a as the single value.
  std::string body = "preamble text\r\n" + part("Content-Disposition: form-data", "lost") +
                     part("Content-Disposition: form-data; name=\"a\"", "1") + closing() + "epilogue";
  auto form = ParseMultipart(kB, body);
  ASSERT_TRUE(form) << form.error().message();
  ASSERT_EQ(form->values.size(), 1u);
  EXPECT_EQ(form->values[0].second, "1");
}

TEST(Multipart, PartsOverTheMemoryBudgetSpillToUnlinkedFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("multipart_spill_" + base::RandomHex(6).value_or("x"));
  std::filesystem::create_directories(dir);
  const std::string small(40, 's');
  const std::string big(200, 'b');
  std::string body = part("Content-Disposition: form-data; name=\"f\"; filename=\"small.step\"", small) +
                     part("Content-Disposition: form-data; name=\"f\"; filename=\"big.step\"", big) +
                     part("Content-Disposition: form-data; name=\"f\"; filename=\"small2.step\"", small) + closing();
  MultipartLimits limits;
  // The first 40 bytes fit. The 200-byte part would bring the total to 240, so it has to move to a
  // file in spillDir.
  limits.memoryBudget = 100;
  limits.spillDir = dir.string();
  MultipartParser p(kB, limits);
  // In steps of 16 bytes the big part needs more than a dozen writes, so the budget runs out
  // partway through its data.
  for (std::size_t i = 0; i < body.size(); i += 16) {
    ASSERT_TRUE(p.Write(std::string_view(body).substr(i, 16)));
  }
  auto form = p.Finish();
  ASSERT_TRUE(form) << form.error().message();
  ASSERT_EQ(form->files.size(), 3u);
  EXPECT_FALSE(form->files[0].spilled());
  EXPECT_TRUE(form->files[1].spilled());
  // 40 + 40 fit the budget once the big part left memory.
  EXPECT_FALSE(form->files[2].spilled());
  // Opening and reading must work through what the form holds, since the directory is found empty
  // just below.
  EXPECT_TRUE(form->files[1].Open());
  EXPECT_EQ(form->files[1].ReadAll().value_or(""), big);
  EXPECT_EQ(form->files[1].size(), big.size());
  // Nothing is left on disk, not even while the form is alive.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // Each part's digest was taken as it arrived, spilled or not.
  EXPECT_EQ(form->files[0].sha256(), base::SHA256Hex(small));
  EXPECT_EQ(form->files[1].sha256(), base::SHA256Hex(big));
  EXPECT_EQ(form->files[1].ReadPrefix(4).value_or(""), "bbbb");
  // Asking for more than there is returns the whole part: 100 bytes wanted, 40 present.
  EXPECT_EQ(form->files[0].ReadPrefix(100).value_or(""), small);

  // Saved under a name: the spilled file itself, or the part in memory; a
  // name already taken is refused and keeps its bytes.
  const auto saved = dir / "kept" / "big.step";
  // SaveAs does not create missing directories, as the no-such-dir case below shows. This must
  // also stay behind the check for an empty directory, which it would break.
  std::filesystem::create_directories(saved.parent_path());
  ASSERT_TRUE(form->files[1].SaveAs(saved.string()));
  ASSERT_TRUE(form->files[0].SaveAs((dir / "kept" / "small.step").string()));
  // This part holds 40 times s, so an overwrite would show up in the next check, which expects the
  // 200 times b.
  EXPECT_FALSE(form->files[2].SaveAs(saved.string()));
  EXPECT_EQ(base::ReadFile(saved.string()).value_or(""), big);
  EXPECT_EQ(base::ReadFile((dir / "kept" / "small.step").string()).value_or(""), small);
  // The mask keeps the read, write and execute bits and leaves set-id and sticky bits out of the
  // comparison.
  EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // On another file system the spilled part is copied; a place that cannot
  // hold it answers an error.
  if (std::filesystem::is_directory("/dev/shm")) {
    // This saves the same part a second time, so the first SaveAs must have left it readable.
    const std::string other = "/dev/shm/multipart_copy_" + base::RandomHex(6).value_or("x") + ".step";
    ASSERT_TRUE(form->files[1].SaveAs(other));
    EXPECT_EQ(base::ReadFile(other).value_or(""), big);
    // This copy lies outside dir, so the remove_all at the end would not reach it.
    std::filesystem::remove(other);
  }
  EXPECT_FALSE(form->files[1].SaveAs((dir / "no-such-dir" / "big.step").string()));
  std::filesystem::remove_all(dir);
}

TEST(Multipart, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
    MultipartLimits limits;
    const base::ErrorClass* cls;
  };
  MultipartLimits twoParts;
  twoParts.maxParts = 2;
  MultipartLimits tinyValues;
  // One byte less than the four-byte value 1234 used against it.
  tinyValues.valueBudget = 3;
  MultipartLimits tinyHeaders;
  // The header name with its colon already fills 20 bytes, so the full header line is over the
  // limit.
  tinyHeaders.maxHeaderBytes = 20;
  const std::string a = part("Content-Disposition: form-data; name=\"a\"", "1");
  // The limits in braces are the defaults. In "headers never end" the 40000 bytes bring no blank
  // line, and the parser must give up as too large instead of reading to the end and calling the
  // body malformed.
  const Case cases[] = {
      {"no closing boundary", a, {}, &ErrMultipartMalformed},
      {"empty body", "", {}, &ErrMultipartMalformed},
      {"no boundary at all", std::string(100000, 'x'), {}, &ErrMultipartMalformed},
      {"boundary without line break", std::string("--") + kB + "junk\r\n", {}, &ErrMultipartMalformed},
      {"header without colon", part("Content-Disposition form-data", "1") + closing(), {}, &ErrMultipartMalformed},
      {"unterminated quote", part("Content-Disposition: form-data; name=\"a", "1") + closing(), {},
       &ErrMultipartMalformed},
      {"headers never end", std::string("--") + kB + "\r\nContent-Disposition: form-data; name=\"a\"" +
                                std::string(40000, 'x'),
       {}, &ErrMultipartTooLarge},
      {"too many parts", a + a + a + closing(), twoParts, &ErrMultipartTooLarge},
      {"values too large", part("Content-Disposition: form-data; name=\"a\"", "1234") + closing(), tinyValues,
       &ErrMultipartTooLarge},
      {"long part header", part("Content-Disposition: form-data; name=\"aaaaaaaaaaaaaaaaaaaa\"", "1") + closing(),
       tinyHeaders, &ErrMultipartTooLarge},
  };
  for (const auto& c : cases) {
    auto form = ParseMultipart(kB, c.body, c.limits);
    ASSERT_FALSE(form) << c.name;
    EXPECT_TRUE(form.error().Is(*c.cls)) << c.name << ": " << form.error().message();
  }
}

// The closing delimiter sent after the failure is well formed, yet it must not revive the parser:
// the second Write and Finish both still fail.
TEST(Multipart, FirstErrorSticks) {
  MultipartParser p(kB);
  EXPECT_FALSE(p.Write(std::string("--") + kB + "junk\r\n"));
  EXPECT_FALSE(p.Write(closing()));
  EXPECT_FALSE(p.Finish());
}

}  // namespace
}  // namespace spindrake::server
