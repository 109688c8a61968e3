// The attachment and capture endpoints over real loopback HTTP: uploads
// with what they leave on disk and in the table, the early refusal of
// oversized bodies, served files, links in and out of the roots, the
// capture records and the video served with ranges and conditions.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/static_file.hpp"
#include "server/server_fixture.hpp"

namespace quorlane::server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The signature alone is enough for the type check; image() fills up the rest, so these files are
// not real pictures.
const std::string kPNG = "\x89PNG\r\n\x1A\n"s;
const std::string kJPEG = "\xFF\xD8\xFF\xE0"s;
// 10 × 1024 × 1024, the largest file the server accepts. It is written out here so that a changed
// server limit makes the boundary cases fail.
constexpr size_t kMax = 10485760;

// The size includes the signature, so a size of 8 with kPNG is the bare signature, and a smaller
// one would cut into it.
std::string image(const std::string& signature, size_t size) {
  std::string out = signature;
  out.resize(size, 'p');
  return out;
}

// A multipart body with one part per (disposition, data); type is the
// part's declared type, "" for none.
struct PartSpec {
  // When empty the header is left out altogether, which is how the "no disposition" case is made.
  std::string disposition;
  std::string data;
  std::string type = "application/octet-stream";
};

// The text before the first delimiter makes each upload also check that the reader skips a
// preamble. Without parts only the closing delimiter follows, which gives a well-formed body that
// holds no file.
std::string multipart(const std::string& boundary, const std::vector<PartSpec>& parts) {
  std::string out = "preamble to ignore\r\n";
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    if (!p.disposition.empty()) out += "Content-Disposition: " + p.disposition + "\r\n";
    if (!p.type.empty()) out += "Content-Type: " + p.type + "\r\n";
    out += "\r\n" + p.data + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

// The name goes in as it is, without escaping. Names with quotes or backslashes have to spell out
// their whole disposition.
std::string fileField(const std::string& name) {
  return "form-data; name=\"file\"; filename=\"" + name + "\"";
}

// Adds to the server fixture the resolved paths of both storage roots, a folder outside them that
// links can point to, and shortcuts that look at the table and the disk directly, so that an
// answer can be compared with what was really stored.
class FilesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Resolved because the temporary folder may itself lie behind a link, while the tests compare
    // these paths as text with those the server reports.
    data_ = fs::canonical(root_ / "data").string();
    attachments_ = data_ + "/attachments";
    captures_ = data_ + "/captures";
    outside_ = fs::canonical(root_).string() + "/outside";
    fs::create_directories(outside_);
  }

  // The boundary in the default type must stay the one given to multipart() below; a test that
  // wants a mismatch passes its own type or calls Send.
  Reply Upload(int64_t task, const std::vector<PartSpec>& parts,
               const std::string& type = "multipart/form-data; boundary=XyZ") {
    return Send("POST", "/api/tasks/" + std::to_string(task) + "/attachments",
                multipart("XyZ", parts), type);
  }

  std::vector<domain::Attachment> Rows(int64_t task) {
    auto rows = store_->ListAttachments(task);
    EXPECT_OK(rows);
    // A failed query is recorded as a test failure and then reads as an empty list, so the caller
    // can go on without a check.
    return rows ? *rows : std::vector<domain::Attachment>{};
  }

  // Every file below the attachments root, relative to it.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    // The folder may not exist before the first upload, and the iterator throws on a missing one.
    if (!fs::exists(attachments_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(attachments_)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), attachments_).string());
    }
    // Directory order is unspecified; sorting makes two snapshots comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Spells out the layout again instead of calling the server's helper, so that an accidental
  // change of stored paths shows up here.
  std::string FileOf(const domain::Attachment& a) {
    return attachments_ + "/task-" + std::to_string(a.TaskID) + "/" + std::to_string(a.ID) + "-" +
           a.Filename;
  }

  int64_t NewCapture(int64_t task) {
    // Goes to the store directly, so a test can have a capture without going through the create
    // endpoint and its checks.
    auto c = store_->CreateCapture(task, 0, "human", "", "video");
    EXPECT_OK(c);
    return c ? c->ID : 0;
  }

  std::string CaptureStatus(int64_t id) {
    auto c = store_->GetCapture(id);
    // A failed lookup comes back as its message in angle brackets, so a mismatch in a status check
    // shows the reason.
    return c ? c->Status : "<" + c.error().message + ">";
  }

  Reply Finish(int64_t id, const std::string& body) {
    return Call("POST", "/api/captures/" + std::to_string(id) + "/finish", body);
  }

  std::string data_, attachments_, captures_, outside_;
};

// ---------------------------------------------------------------------------
// Uploads.

TEST_F(FilesTest, UploadTable) {
  // All cases share one task, so attachments pile up and each case is judged by the difference it
  // makes.
  int64_t task = Create("t");
  struct Case {
    std::string name;
    std::vector<PartSpec> parts;
    std::string contentType;
    int status;
    std::string error;     // for a refusal
    std::string type;      // stored type
    std::string filename;  // stored name
  };
  const std::string mp = "multipart/form-data; boundary=XyZ";
  // The first two cases sit on either side of the limit: 10485760 bytes pass and 10485761 do not.
  // Where name, declared type and bytes disagree, the bytes give the stored type while the name is
  // kept, as in "jpeg dressed as png". The refused cases leave out the last two fields because
  // they store nothing.
  const std::vector<Case> cases = {
      {"exactly the limit",
       {{fileField("big.png"), image(kPNG, kMax)}},
       mp,
       201,
       "",
       "image/png",
       "big.png"},
      {"one byte over",
       {{fileField("big.png"), image(kPNG, kMax + 1)}},
       mp,
       413,
       "file too large (max 10 MB)"},
      {"png", {{fileField("a.png"), image(kPNG, 64)}}, mp, 201, "", "image/png", "a.png"},
      {"jpeg", {{fileField("a.jpg"), image(kJPEG, 64)}}, mp, 201, "", "image/jpeg", "a.jpg"},
      {"gif87a", {{fileField("a.gif"), image("GIF87a", 64)}}, mp, 201, "", "image/gif", "a.gif"},
      {"gif89a", {{fileField("b.gif"), image("GIF89a", 64)}}, mp, 201, "", "image/gif", "b.gif"},
      {"webp",
       {{fileField("a.webp"), image("RIFF\x01\x02\x03\x04WEBPVP8 "s, 64)}},
       mp,
       201,
       "",
       "image/webp",
       "a.webp"},
      {"bmp", {{fileField("a.bmp"), image("BM", 64)}}, mp, 201, "", "image/bmp", "a.bmp"},
      {"jpeg dressed as png",
       {{fileField("shot.png"), image(kJPEG, 64), "image/png"}},
       mp,
       201,
       "",
       "image/jpeg",
       "shot.png"},
      {"text named png",
       {{fileField("notes.png"), "just text", "image/png"}},
       mp,
       400,
       "only PNG, JPEG, GIF, WebP, and BMP images are supported"},
      {"icon",
       {{fileField("fav.png"), image("\x00\x00\x01\x00"s, 64)}},
       mp,
       400,
       "only PNG, JPEG, GIF, WebP, and BMP images are supported"},
      {"no file name",
       {{"form-data; name=\"file\"", image(kPNG, 64)}},
       mp,
       201,
       "",
       "image/png",
       "image.png"},
      {"no disposition", {{"", image(kPNG, 64)}}, mp, 201, "", "image/png", "image.png"},
      {"first part whatever its name",
       {{"form-data; name=\"other\"; filename=\"first.gif\"", image("GIF89a", 64)},
        {fileField("second.png"), image(kPNG, 64)}},
       mp,
       201,
       "",
       "image/gif",
       "first.gif"},
      {"any multipart subtype, quoted boundary",
       {{fileField("m.png"), image(kPNG, 64)}},
       "Multipart/Mixed; charset=utf-8; boundary=\"XyZ\"",
       201,
       "",
       "image/png",
       "m.png"},
      {"no part", {}, mp, 400, "no file in upload"},
      {"no boundary",
       {{fileField("a.png"), image(kPNG, 64)}},
       "multipart/form-data",
       400,
       "no file in upload"},
      {"other boundary",
       {{fileField("a.png"), image(kPNG, 64)}},
       "multipart/form-data; boundary=Other",
       400,
       "no file in upload"},
      {"json body",
       {{fileField("a.png"), image(kPNG, 64)}},
       "application/json",
       400,
       "expected multipart/form-data"},
      {"no type", {{fileField("a.png"), image(kPNG, 64)}}, "", 400, "expected multipart/form-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Rows(task);
    auto filesBefore = Files();
    auto r = Send("POST", "/api/tasks/" + std::to_string(task) + "/attachments",
                  multipart("XyZ", c.parts), c.contentType);
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
    auto after = Rows(task);
    // A refusal must leave both table and disk as they were, which is what the two snapshots are
    // for.
    if (c.status != 201) {
      EXPECT_EQ(r.Error(), c.error);
      EXPECT_EQ(after.size(), before.size());
      EXPECT_EQ(Files(), filesBefore);
      continue;
    }
    ASSERT_EQ(after.size(), before.size() + 1);
    // The list is in the order of insertion, so the new row is the last one.
    const auto& row = after.back();
    auto j = r.Json();
    EXPECT_EQ(j["id"], row.ID);
    EXPECT_EQ(j["filename"], c.filename);
    EXPECT_EQ(j["content_type"], c.type);
    EXPECT_EQ(row.Filename, c.filename);
    EXPECT_EQ(row.ContentType, c.type);
    // Only the first part is stored, also in the case that sends two files.
    const std::string& sent = c.parts.front().data;
    EXPECT_EQ(row.SizeBytes, static_cast<int64_t>(sent.size()));
    // Compares the whole content and so covers the 10 MB case byte for byte.
    EXPECT_EQ(testutil::ReadFile(FileOf(row)), sent);
    struct stat info {};
    ASSERT_EQ(::stat(FileOf(row).c_str(), &info), 0);
    // The mask drops the file type bits. The exact mode is expected whatever umask the tests run
    // under.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(fs::path(FileOf(row)).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
  }
}

TEST_F(FilesTest, UploadFileNames) {
  int64_t task = Create("t");
  const std::string e = "\xC3\xA9";  // two bytes
  std::string longName;
  // 120 characters of two bytes each give 240 bytes, well over the 200 that are kept.
  for (int i = 0; i < 120; ++i) longName += e;
  struct Case {
    std::string disposition;
    std::string stored;
  };
  // In the Windows case the header carries doubled backslashes, which the quoted string reduces to
  // single ones before the path is stripped. For the long names, byte 200 of longName starts a
  // character, so all 200 bytes stay. After 199 letters it is the second half of one, so the name
  // shrinks to 199.
  const Case cases[] = {
      {fileField("../../escape.png"), "escape.png"},
      {fileField("/abs/path/shot.png"), "shot.png"},
      {"form-data; name=\"file\"; filename=\"C:\\\\Users\\\\me\\\\win.png\"", "win.png"},
      {"form-data; name=\"file\"; filename=\"say \\\"hi\\\".png\"", "say \"hi\".png"},
      {"form-data; name=file; filename=bare.png", "bare.png"},
      {fileField("tab\there.png"), "tab_here.png"},
      {fileField("del\x7f.png"), "del_.png"},
      {fileField(""), "image.png"},
      {fileField("."), "image.png"},
      {fileField(".."), "image.png"},
      {fileField("dir/"), "image.png"},
      {fileField(longName), longName.substr(0, 200)},
      {fileField(std::string(199, 'a') + e), std::string(199, 'a')},  // never half a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    auto r = Upload(task, {{c.disposition, image(kPNG, 32)}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.Json()["filename"], c.stored);
    auto row = Rows(task).back();
    EXPECT_EQ(row.Filename, c.stored);
    // The name on disk also carries the row's id, so the many uploads here that end up as
    // "image.png" do not collide.
    EXPECT_TRUE(fs::is_regular_file(FileOf(row)));
  }
  // Nothing landed anywhere but in the task's folder.
  for (const auto& f : Files())
    EXPECT_TRUE(f.starts_with("task-" + std::to_string(task) + "/")) << f;
  // These are the two places a name with ".." could reach from the task's folder: two levels up is
  // the data folder, one level up is the attachments root.
  EXPECT_FALSE(fs::exists(data_ + "/escape.png"));
  EXPECT_FALSE(fs::exists(attachments_ + "/escape.png"));
}

TEST_F(FilesTest, UploadRefusalsBeforeTheBody) {
  int64_t task = Create("t");
  // The body is a valid upload, so the missing task is the one thing that can be refused.
  EXPECT_EQ(Upload(999, {{fileField("a.png"), image(kPNG, 8)}}).Error(), "task not found");
  EXPECT_EQ(Upload(999, {{fileField("a.png"), image(kPNG, 8)}}).status, 404);
  // An unreadable id is refused as such even though the body holds no file either; the id is
  // looked at first.
  auto bad = Send("POST", "/api/tasks/x1/attachments", multipart("XyZ", {}),
                  "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "invalid task id");
  EXPECT_TRUE(Rows(task).empty());
  EXPECT_TRUE(Files().empty());
}

// An oversized body is refused from its declared length alone: the client
// sends only the head, gets the answer and sees the connection end.
TEST_F(FilesTest, OversizedDeclaredLengthIsRefusedUnread) {
  int64_t task = Create("t");
  const std::string path = "/api/tasks/" + std::to_string(task) + "/attachments";
  // These requests are written by hand, so the Host header must be supplied with the port the
  // server really listens on.
  const std::string self = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string name;
    std::string headers;
    size_t length;
    int status;
    std::string error;
  };
  // The first length is 64 KiB and one byte beyond the file limit, 10551297 in all, which leaves
  // no doubt that framing is not what makes it large. The last one declares 1 TiB. The cases with
  // a foreign origin are also too large but expect 403, which fixes the order: origin first, size
  // second.
  const Case cases[] = {
      {"plain", "", kMax + 65537, 413, "file too large (max 10 MB)"},
      {"expect continue", "Expect: 100-continue\r\n", kMax + 65537, 413,
       "file too large (max 10 MB)"},
      {"huge", "", 1ull << 40, 413, "file too large (max 10 MB)"},
      {"foreign origin first", "Origin: http://evil.example\r\n", kMax * 2, 403,
       "cross-origin request refused"},
      {"foreign origin expecting", "Origin: http://evil.example\r\nExpect: 100-continue\r\n",
       kMax * 2, 403, "cross-origin request refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Connected());
    // Ends with the blank line and sends no body. A server that tried to read the body first would
    // wait, and the read below would time out.
    ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\n" + self + c.headers +
                          "Content-Type: multipart/form-data; boundary=XyZ\r\n"
                          "Content-Length: " +
                          std::to_string(c.length) + "\r\n\r\n"));
    auto r = conn.Read(testutil::kPatience);
    ASSERT_TRUE(r) << "no answer before the body";
    EXPECT_EQ(r->status, c.status);  // never 100 first
    EXPECT_EQ(r->Error(), c.error);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    // The connection has to end because the client might still send the announced body, which
    // would otherwise be read as the next request.
    EXPECT_TRUE(conn.ClosedWithin(testutil::kPatience));
    // Nothing may follow the one answer, such as a late 100 or a second error.
    EXPECT_EQ(conn.Buffer(), "");
  }
  // Every other route has a cap of its own, refused the same way.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE("general cap, " + expect);
    Conn conn(port_);
    // One byte more than 64 MiB: 67108864 + 1. The message differs from the upload route's, which
    // shows that the general cap was applied.
    ASSERT_TRUE(conn.Send("POST /api/tasks HTTP/1.1\r\n" + self + expect +
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string((64u << 20) + 1) + "\r\n\r\n"));
    auto r = conn.Read(testutil::kPatience);
    ASSERT_TRUE(r) << "no answer before the body";
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Error(), "request body too large");
    EXPECT_TRUE(conn.ClosedWithin(testutil::kPatience));
  }
  // Within the cap the client is told to go on.
  Conn conn(port_);
  // The body is built first because its exact size has to be declared in the head, before the body
  // itself is sent.
  std::string body = multipart("XyZ", {{fileField("ok.png"), image(kPNG, 16)}});
  ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\n" + self +
                        "Expect: 100-continue\r\nContent-Type: multipart/form-data; "
                        "boundary=XyZ\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n"));
  auto cont = conn.Read(testutil::kPatience);
  ASSERT_TRUE(cont);
  // The interim answer must come while the body is still held back; only then is it sent.
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(conn.Send(body));
  auto done = conn.Read(testutil::kPatience);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 201) << done->body;
  // Exactly one row: the accepted upload, and none from the refused ones before it.
  EXPECT_EQ(Rows(task).size(), 1u);
}

// A chunked body has no declared length: it is cut off at the cap.
TEST_F(FilesTest, ChunkedBodyOverTheCapIsCutOff) {
  int64_t task = Create("t");
  Conn conn(port_);
  ASSERT_TRUE(conn.Connected());
  ASSERT_TRUE(conn.Send("POST /api/tasks/" + std::to_string(task) +
                        "/attachments HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"));
  // Sent from a thread of its own: the server stops reading part way.
  std::jthread sender([&conn] {
    // Opens the part by hand and never closes it, because the server is expected to stop before
    // the end.
    std::string head = "--XyZ\r\nContent-Disposition: " + fileField("big.png") + "\r\n\r\n" + kPNG;
    std::string chunk(65536, 'p');
    // A chunk is its size in hex, a line break, the data and another line break; 65536 becomes
    // "10000".
    std::string framed = fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
    // A failed send is expected once the server has closed the connection, so the thread just
    // ends.
    if (!conn.Send(fmt::format("{:x}\r\n", head.size()) + head + "\r\n")) return;
    // 200 chunks of 65536 bytes are 13107200 bytes, clearly over the 10485760 a file may have.
    for (int i = 0; i < 200; ++i) {  // 13 MB
      if (!conn.Send(framed)) return;
    }
    (void)conn.Send("0\r\n\r\n");
  });
  // Read while the other thread is still sending, since the answer can come before the body is
  // through.
  auto r = conn.Read(testutil::kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Error(), "file too large (max 10 MB)");
  EXPECT_TRUE(conn.ClosedWithin(testutil::kPatience));
  // Waits for the sender before the table and the disk are looked at, so that nothing is still
  // being uploaded then.
  sender.join();
  // The part that did arrive began with a valid PNG signature, yet nothing of it may be kept.
  EXPECT_TRUE(Rows(task).empty());
  EXPECT_TRUE(Files().empty());

  // A chunked upload within the cap is read whole.
  std::string body = multipart("XyZ", {{fileField("small.png"), image(kPNG, 3000)}});
  Conn ok(port_);
  std::string framedBody;
  // Pieces of 1000 bytes fall anywhere in the multipart text, so headers and data are split
  // without regard to their structure. The last piece is shorter, and its size line follows from
  // its real length.
  for (size_t at = 0; at < body.size(); at += 1000) {
    std::string piece = body.substr(at, 1000);
    framedBody += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  ASSERT_TRUE(ok.Send("POST /api/tasks/" + std::to_string(task) +
                      "/attachments HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n" +
                      framedBody + "0\r\n\r\n"));
  auto stored = ok.Read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201) << stored->body;
  ASSERT_EQ(Rows(task).size(), 1u);
  // Shows that the chunk framing was removed and that no byte was lost where two pieces meet.
  EXPECT_EQ(testutil::ReadFile(FileOf(Rows(task)[0])), image(kPNG, 3000));
  // And the connection goes on.
  ASSERT_TRUE(ok.Send(request("GET", "/health", port_)));
  // A second answer on the same connection proves that the chunked body was consumed to its end;
  // leftover bytes would have spoiled this request.
  auto next = ok.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// A body that stops short of its declared length is a failed read, and
// leaves nothing behind.
TEST_F(FilesTest, BodyEndingEarlyLeavesNothing) {
  int64_t task = Create("t");
  // The body ends with a line break and "--XyZ--" with its own line break, 11 bytes in all.
  // Cutting 12 also takes the last byte of the image, so the part begins but no delimiter closes
  // it.
  std::string body = multipart("XyZ", {{fileField("a.png"), image(kPNG, 100)}});
  auto r = Send("POST", "/api/tasks/" + std::to_string(task) + "/attachments",
                body.substr(0, body.size() - 12) + "\r\n", "multipart/form-data; boundary=XyZ");
  // A 500 and not a 400: the part was found, so this is not "no file in upload", but its end is
  // missing.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "failed to read upload");
  EXPECT_TRUE(Rows(task).empty());
  EXPECT_TRUE(Files().empty());
}

// Answers given before a body is read end the connection: the unread body
// is never taken for a next request.
TEST_F(FilesTest, EarlyAnswersNeverLeaveABodyBehind) {
  // A complete request that would create a task, sent as the body of another one. If the server
  // went on reading the connection after its early answer, it would carry this out.
  std::string inner = request("POST", "/api/tasks", port_, R"({"title":"smuggled"})");
  Conn conn(port_);
  ASSERT_TRUE(conn.Send("TRACE /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" +
                        inner));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_TRUE(conn.ClosedWithin(testutil::kPatience));
  EXPECT_EQ(conn.Buffer(), "");
  // Nor does naming the route the library reads streamed bodies on.
  Conn direct(port_);
  ASSERT_TRUE(direct.Send("POST stream:body HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" +
                          inner));
  auto odd = direct.Read();
  ASSERT_TRUE(odd);
  // The exact status does not matter here, only that no task was created.
  EXPECT_NE(odd->status, 201);
  EXPECT_TRUE(direct.ClosedWithin(testutil::kPatience));
  EXPECT_EQ(direct.Buffer(), "");
  // Covers both connections: neither inner request was carried out.
  EXPECT_EQ(TaskList().size(), 0u);
}

// ---------------------------------------------------------------------------
// Serving and deleting.

TEST_F(FilesTest, ServedAttachmentCarriesItsHeaders) {
  int64_t task = Create("t");
  // Larger than the 64 KiB read at a time: three full chunks make 196608 bytes and a fourth read
  // brings the remaining 3392, so the joins between pieces are checked too.
  const std::string png = image(kPNG, 200000);
  auto up = Upload(task, {{fileField("shot.png"), png}});
  ASSERT_EQ(up.status, 201);
  int64_t id = up.Json()["id"];

  // A row written by other means, with a type outside the set.
  auto svg = store_->AddAttachment(task, "x.svg", "image/svg+xml", 5);
  ASSERT_OK(svg);
  // The store writes just the row, so the file is put where the server will look for it.
  testutil::WriteFile(FileOf(*svg), "<svg>");

  struct Case {
    int64_t id;
    std::string type;
    std::string body;
  };
  // Both go through the same checks, since the protective headers must not depend on the type.
  // Only the type of the second differs from its row.
  for (const Case& c :
       {Case{id, "image/png", png}, Case{svg->ID, "application/octet-stream", "<svg>"}}) {
    auto r = Call("GET", "/api/attachments/" + std::to_string(c.id) + "/data");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=86400");
  }
  auto list = Call("GET", "/api/tasks/" + std::to_string(task) + "/attachments").Json();
  ASSERT_EQ(list.size(), 2u);
  // Attachments are listed in the order they were added.
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[1]["id"], svg->ID);
  // An unknown task is an empty list here, while an upload to it is a 404.
  EXPECT_EQ(Call("GET", "/api/tasks/999/attachments").body, "[]\n");
  EXPECT_EQ(Call("GET", "/api/tasks/abc/attachments").Error(), "invalid task id");

  // The row stays, so the answer names the missing file; the id 999 below has no row and gets the
  // other message.
  fs::remove(FileOf(*svg));
  auto gone = Call("GET", "/api/attachments/" + std::to_string(svg->ID) + "/data");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Error(), "attachment file not found");
  EXPECT_EQ(Call("GET", "/api/attachments/999/data").Error(), "attachment not found");
  EXPECT_EQ(Call("GET", "/api/attachments/9x/data").Error(), "invalid attachment id");
}

TEST_F(FilesTest, DeleteRemovesFileThenRow) {
  int64_t task = Create("t");
  auto up = Upload(task, {{fileField("a.png"), image(kPNG, 10)}});
  ASSERT_EQ(up.status, 201);
  // A copy, because the path is worked out from it after the row has been deleted.
  auto row = Rows(task).at(0);
  auto del = Call("DELETE", "/api/attachments/" + std::to_string(row.ID));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.Json()["status"], "deleted");
  EXPECT_TRUE(Rows(task).empty());
  EXPECT_FALSE(fs::exists(FileOf(row)));
  // A repeated delete is a 404, since the row is looked up first.
  EXPECT_EQ(Call("DELETE", "/api/attachments/" + std::to_string(row.ID)).Error(),
            "attachment not found");
  EXPECT_EQ(Call("DELETE", "/api/attachments/x").Error(), "invalid attachment id");

  // A row whose file has gone can still be deleted.
  auto orphan = store_->AddAttachment(task, "o.png", "image/png", 1);
  ASSERT_OK(orphan);
  // A missing file must not block the delete, or such a row could never be removed.
  EXPECT_EQ(Call("DELETE", "/api/attachments/" + std::to_string(orphan->ID)).status, 200);
  EXPECT_TRUE(Rows(task).empty());
}

TEST_F(FilesTest, AttachmentLinksNeverLeadOutOfTheRoot) {
  int64_t task = Create("t");
  int64_t other = Create("o");
  testutil::WriteFile(outside_ + "/secret.png", "secret");

  // A file link in a real task folder.
  auto linked = store_->AddAttachment(task, "l.png", "image/png", 6);
  ASSERT_OK(linked);
  // The row was stored without an upload, so its folder has not been made yet.
  fs::create_directories(fs::path(FileOf(*linked)).parent_path());
  // The link's target exists and is readable, so a 404 can come only from the check on where the
  // path leads.
  fs::create_symlink(outside_ + "/secret.png", FileOf(*linked));
  // A task folder that is a link out of the root, holding a file of the
  // row's name.
  fs::create_directories(attachments_);
  // Here the folder is the link and the file in it is a regular one, so looking at the last path
  // element alone would miss it.
  fs::create_symlink(outside_, attachments_ + "/task-" + std::to_string(other));
  auto viaFolder = store_->AddAttachment(other, "secret.png", "image/png", 6);
  ASSERT_OK(viaFolder);
  // The server looks for the row's id in front of the name, and the id is known only after the
  // insert, so the file is renamed to match.
  fs::rename(outside_ + "/secret.png",
             outside_ + "/" + std::to_string(viaFolder->ID) + "-secret.png");
  fs::create_symlink(outside_ + "/" + std::to_string(viaFolder->ID) + "-secret.png",
                     outside_ + "/secret.png");  // the file link's target stays valid

  for (const auto& a : {*linked, *viaFolder}) {
    SCOPED_TRACE(a.Filename);
    auto r = Call("GET", "/api/attachments/" + std::to_string(a.ID) + "/data");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Error(), "attachment file not found");
    // Neither the content nor the path of the outside file may show up in the answer.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }

  // An upload into the linked folder is refused before any row is stored.
  size_t rowsBefore = Rows(other).size();
  auto up = Upload(other, {{fileField("new.png"), image(kPNG, 10)}});
  EXPECT_EQ(up.status, 500);
  // The same text as for a folder that cannot be made; the client does not learn that a link was
  // the reason.
  EXPECT_EQ(up.Error(), "failed to create attachment directory");
  EXPECT_EQ(Rows(other).size(), rowsBefore);
  // The new file must not have been written through the link under any name, so the whole folder
  // is searched.
  for (const auto& e : fs::directory_iterator(outside_))
    EXPECT_EQ(e.path().string().find("new.png"), std::string::npos) << e.path();

  // Deleting removes the rows and nothing on disk.
  for (const auto& a : {*linked, *viaFolder}) {
    // Succeeds although the server refuses to touch the files: the row can go without them.
    EXPECT_EQ(Call("DELETE", "/api/attachments/" + std::to_string(a.ID)).status, 200);
  }
  EXPECT_TRUE(Rows(task).empty());
  EXPECT_TRUE(Rows(other).empty());
  // Looks at the link itself and so proves that the link was not removed.
  EXPECT_TRUE(fs::is_symlink(FileOf(*linked)));
  EXPECT_EQ(testutil::ReadFile(outside_ + "/" + std::to_string(viaFolder->ID) + "-secret.png"),
            "secret");
}

// ---------------------------------------------------------------------------
// Captures.

TEST_F(FilesTest, CreateListAndGetCaptures) {
  int64_t task = Create("t");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Task 999 does not exist, yet the first cases naming it complain about other fields. That fixes
  // the order: JSON, initiator, mode, then the task. "Video" shows that the mode is compared with
  // its case.
  const Case cases[] = {
      {"not json", 400, "invalid JSON"},
      {R"({"task_id":"1","initiator":"human","mode":"video"})", 400, "invalid JSON"},
      {R"({"task_id":999,"initiator":"robot","mode":"film"})", 400,
       "initiator must be human or agent"},
      {R"({"task_id":999,"initiator":"agent","mode":"Video"})", 400,
       "mode must be screenshot or video"},
      {R"({"task_id":999,"initiator":"agent","mode":"video"})", 404, "task not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/api/captures", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Error(), c.error);
  }
  // Doubled braces stand for single ones in the format string. The unknown field "x" must be
  // ignored and not refused.
  auto made = Call("POST", "/api/captures",
                   fmt::format(R"({{"task_id":{},"request_id":5,"initiator":"agent",)"
                               R"("target_desc":"the form","mode":"screenshot","x":1}})",
                               task));
  ASSERT_EQ(made.status, 201) << made.body;
  auto j = made.Json();
  EXPECT_EQ(j["status"], "processing");
  EXPECT_EQ(j["request_id"], 5);
  EXPECT_EQ(j["target_desc"], "the form");
  // A capture without keyframe files leaves the field out instead of sending an empty array.
  EXPECT_FALSE(j.contains("keyframes"));
  int64_t id = j["id"];
  // Creating the capture also makes the task's folder, so that there is a place to put the files.
  EXPECT_TRUE(fs::is_directory(captures_ + "/task-" + std::to_string(task)));

  int64_t other = Create("o");
  clock_.Advance(std::chrono::seconds{1});  // newest first needs distinct times
  int64_t second = NewCapture(other);
  const std::string dir =
      captures_ + "/task-" + std::to_string(task) + "/capture-" + std::to_string(id);
  // Written out of order and with near misses: an upper-case extension and a GIF, neither of which
  // may be listed.
  for (const char* name : {"b.png", "a.jpg", "c.PNG", "d.gif"}) {
    testutil::WriteFile(dir + "/" + name, "x");
  }
  // A folder with a fitting name is not a keyframe either.
  fs::create_directories(dir + "/e.png");

  auto got = Call("GET", "/api/captures/" + std::to_string(id));
  EXPECT_EQ(got.status, 200);
  // Sorted by name and given as full paths.
  EXPECT_EQ(got.Json()["keyframes"], ojson::array({dir + "/a.jpg", dir + "/b.png"}));
  EXPECT_EQ(Call("GET", "/api/captures/999").Error(), "capture not found");
  EXPECT_EQ(Call("GET", "/api/captures/999").status, 404);
  EXPECT_EQ(Call("GET", "/api/captures/abc").Error(), "invalid capture id");

  struct ListCase {
    std::string query;
    std::vector<int64_t> ids;
  };
  // The second capture is a second younger and so comes first wherever both are listed. A task_id
  // that is not a number reads as 0, which means no filter, while an unknown task gives an empty
  // list.
  const ListCase lists[] = {
      {"", {second, id}},
      {"?task_id=" + std::to_string(task), {id}},
      {"?task_id=" + std::to_string(other), {second}},
      {"?task_id=abc", {second, id}},  // not a number: every capture
      {"?task_id=0", {second, id}},
      {"?task_id=999", {}},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.query);
    auto r = Call("GET", "/api/captures" + l.query);
    ASSERT_EQ(r.status, 200);
    std::vector<int64_t> ids;
    for (const auto& c : r.Json()) ids.push_back(c["id"]);
    EXPECT_EQ(ids, l.ids);
    if (l.ids.empty()) {
      // An empty result has to be a JSON array, not null.
      EXPECT_EQ(r.body, "[]\n");
    }
  }
  // The list must carry the same keyframes as the single record. The older capture, which has the
  // files, is at index 1.
  auto all = Call("GET", "/api/captures").Json();
  EXPECT_EQ(all[1]["keyframes"], ojson::array({dir + "/a.jpg", dir + "/b.png"}));
  EXPECT_FALSE(all[0].contains("keyframes"));
}

TEST_F(FilesTest, FinishChecksInOrder) {
  int64_t task = Create("t");
  const std::string video = captures_ + "/task-" + std::to_string(task) + "/clip.mp4";
  testutil::WriteFile(video, "video bytes");
  testutil::WriteFile(outside_ + "/clip.mp4", "outside");
  fs::create_directories(captures_ + "/task-" + std::to_string(task) + "/folder.mp4");
  // Points to a valid video inside the root and is still refused, so the rule is a regular file
  // and not just a target that lies inside.
  fs::create_symlink(video, captures_ + "/link.mp4");
  fs::create_symlink(outside_, captures_ + "/out");

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
    std::string statusAfter;
  };
  // dump() gives the path with quotes and escapes, so that it fits into the JSON text as it is.
  auto bodyFor = [](const std::string& path, double duration = 2.5) {
    return fmt::format(R"({{"video_path":{},"transcript":"said","duration_sec":{}}})",
                       ojson(path).dump(), duration);
  };
  // The last field shows where the order of checks matters: bad JSON or a negative duration leaves
  // the capture "processing", while a refused path turns it to "failed". The negative case also
  // names a missing path, so the duration must be checked first.
  const std::vector<Case> cases = {
      {"bad JSON", "{", 400, "invalid JSON", "processing"},
      {"wrong type", R"({"duration_sec":"2"})", 400, "invalid JSON", "processing"},
      {"negative duration", bodyFor("/nowhere", -1), 400, "duration_sec must not be negative",
       "processing"},
      {"outside captures", bodyFor(outside_ + "/clip.mp4"), 400,
       "video_path does not name an existing file", "failed"},
      {"folder link out", bodyFor(captures_ + "/out/clip.mp4"), 400,
       "video_path does not name an existing file", "failed"},
      {"file link", bodyFor(captures_ + "/link.mp4"), 400,
       "video_path does not name an existing file", "failed"},
      {"folder", bodyFor(captures_ + "/task-" + std::to_string(task) + "/folder.mp4"), 400,
       "video_path does not name an existing file", "failed"},
      {"missing", bodyFor(captures_ + "/nope.mp4"), 400,
       "video_path does not name an existing file", "failed"},
      {"the root itself", bodyFor(captures_), 400, "video_path does not name an existing file",
       "failed"},
      {"regular file", bodyFor(video), 200, "", "ready"},
      {"repeated, without a video", bodyFor("", 0.25), 200, "", "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a capture of its own, so no status carries over from the case before.
    int64_t id = NewCapture(task);
    auto r = Finish(id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.Json()["status"], "ready");
    } else {
      EXPECT_EQ(r.Error(), c.error);
    }
    EXPECT_EQ(CaptureStatus(id), c.statusAfter);
  }

  // A finish after a failed one stores the new values; a repeat overwrites.
  int64_t id = NewCapture(task);
  EXPECT_EQ(Finish(id, bodyFor(captures_ + "/link.mp4")).status, 400);
  EXPECT_EQ(CaptureStatus(id), "failed");
  // "failed" is not final: a later finish with a good path makes the capture ready.
  EXPECT_EQ(Finish(id, bodyFor(video, 3)).status, 200);
  auto first = store_->GetCapture(id);
  ASSERT_OK(first);
  EXPECT_EQ(first->Status, "ready");
  EXPECT_EQ(first->VideoPath, video);
  EXPECT_EQ(first->Transcript, "said");
  EXPECT_EQ(first->DurationSec, 3);
  // Path and transcript are left out here, and the checks below expect them empty: a finish
  // replaces the whole set and does not merge.
  EXPECT_EQ(Finish(id, R"({"duration_sec":1.5})").status, 200);
  auto second = store_->GetCapture(id);
  ASSERT_OK(second);
  EXPECT_EQ(second->VideoPath, "");
  EXPECT_EQ(second->Transcript, "");
  // Exact comparison is fine, as 1.5 has an exact binary form.
  EXPECT_EQ(second->DurationSec, 1.5);

  // Ids and unknown captures.
  EXPECT_EQ(Finish(999, bodyFor(video)).Error(), "capture not found");
  EXPECT_EQ(Finish(999, bodyFor(video)).status, 404);
  // With an unknown capture and a bad path, the path is reported: it is checked before the capture
  // is looked up.
  EXPECT_EQ(Finish(999, bodyFor(outside_ + "/clip.mp4")).Error(),
            "video_path does not name an existing file");
  EXPECT_EQ(Call("POST", "/api/captures/zz/finish", bodyFor(video)).Error(), "invalid capture id");
}

TEST_F(FilesTest, NotesReplaceInAnyStatus) {
  int64_t task = Create("t");
  int64_t id = NewCapture(task);
  // Set to "failed" first, to show that notes are accepted in that state and do not change it.
  ASSERT_OK(store_->SetCaptureStatus(id, "failed"));
  // Two rounds, so that the second must replace the first and not add to it.
  for (const char* notes : {"first", "second"}) {
    auto r = Call("POST", "/api/captures/" + std::to_string(id) + "/notes",
                  fmt::format(R"({{"notes":"{}"}})", notes));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json()["status"], "updated");
  }
  auto c = store_->GetCapture(id);
  ASSERT_OK(c);
  EXPECT_EQ(c->Notes, "second");
  EXPECT_EQ(c->Status, "failed");
  EXPECT_EQ(Call("POST", "/api/captures/999/notes", R"({"notes":"x"})").Error(),
            "capture not found");
  // A number is refused while the body is read, before any capture is touched.
  EXPECT_EQ(Call("POST", "/api/captures/1/notes", R"({"notes":3})").Error(), "invalid JSON");
  EXPECT_EQ(Call("POST", "/api/captures/-/notes", R"({"notes":"x"})").Error(),
            "invalid capture id");
}

// ---------------------------------------------------------------------------
// The video.

class VideoTest : public FilesTest {
 protected:
  // Leaves a finished capture whose video has known bytes and a known modification time, so that
  // ranges, dates and lengths can be checked exactly.
  void SetUp() override {
    FilesTest::SetUp();
    task_ = Create("t");
    path_ = captures_ + "/task-" + std::to_string(task_) + "/clip.mp4";
    // The alphabet repeats every 26 bytes, so a slice taken from a slightly wrong place differs.
    // At 300000 bytes the file also needs several reads of 64 KiB.
    for (int i = 0; i < 300000; ++i) bytes_ += static_cast<char>('a' + i % 26);
    testutil::WriteFile(path_, bytes_);
    // A modification time of whole seconds, for exact dates.
    struct utimbuf times {};
    // Must stay the same number as in modified_ below, from which the expected dates are formed.
    times.actime = times.modtime = 1767268800;  // 2026-01-01T12:00:00Z
    ASSERT_EQ(::utime(path_.c_str(), &times), 0);
    modified_ = base::SysSeconds{std::chrono::seconds{1767268800}};
    id_ = NewCapture(task_);
    // Finishes through the endpoint, so the path has passed the same checks as a real one.
    auto done = Finish(id_, fmt::format(R"({{"video_path":"{}","duration_sec":1}})", path_));
    ASSERT_EQ(done.status, 200) << done.body;
  }

  // An id of 0 means the capture made in SetUp.
  Reply Video(const httplib::Headers& headers = {}, int64_t id = 0) {
    return Call("GET", "/api/captures/" + std::to_string(id ? id : id_) + "/video", "", headers);
  }

  int64_t task_ = 0;
  int64_t id_ = 0;
  std::string path_;
  std::string bytes_;
  base::SysSeconds modified_;
};

TEST_F(VideoTest, WholeFileWithItsValidators) {
  auto r = Video();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes_);
  EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Header("Last-Modified"), "Thu, 01 Jan 2026 12:00:00 GMT");
  // A malformed Range is ignored.
  for (const char* range : {"bytes=x-y", "bytes=9-3", "pages=1-2"}) {
    // Three kinds of mistake: no numbers, an end before the start and an unknown unit. Each gets
    // the whole file with a 200, not a 416.
    auto m = Video({{"Range", range}});
    EXPECT_EQ(m.status, 200) << range;
    EXPECT_EQ(m.body.size(), bytes_.size()) << range;
  }
  // HEAD tells the length without the bytes.
  auto head =
      Raw(request("HEAD", "/api/captures/" + std::to_string(id_) + "/video", port_, "", "", false),
          true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is known from the file's size, so it can be announced although no body follows.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(bytes_.size()));
}

TEST_F(VideoTest, Ranges) {
  // Both ends of a range are included, so 0-99 is 100 bytes.
  auto first = Video({{"Range", "bytes=0-99"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, bytes_.substr(0, 100));
  EXPECT_EQ(first.Header("Content-Range"), "bytes 0-99/300000");
  EXPECT_EQ(first.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(first.Header("X-Content-Type-Options"), "nosniff");

  // Without a first position the number counts from the end: the last 10 of 300000 bytes start at
  // 299990.
  auto tail = Video({{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, bytes_.substr(299990));

  auto two = Video({{"Range", "bytes=0-9, 200000-200004"}});
  EXPECT_EQ(two.status, 206);
  const std::string type = two.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is random for each answer, so it is read from the header and the expected body is
  // built around it.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Written out byte by byte because the line breaks matter: none before the first delimiter, one
  // before each later one, and one after the closing delimiter.
  const std::string want =
      "--" + boundary + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9/300000\r\n\r\n" +
      bytes_.substr(0, 10) + "\r\n--" + boundary +
      "\r\nContent-Type: video/mp4\r\nContent-Range: bytes "
      "200000-200004/300000\r\n\r\n" +
      bytes_.substr(200000, 5) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(two.body, want);
  // With several ranges the positions belong in the parts, so the answer itself carries none.
  EXPECT_EQ(two.Header("Content-Range"), "");

  // Offsets run from 0 to 299999, so 300000 is the first one past the end. The second request has
  // two ranges and neither touches the file; with one valid range it would not be a 416.
  for (const char* range : {"bytes=300000-", "bytes=400000-500000, 300001-"}) {
    auto none = Video({{"Range", range}});
    EXPECT_EQ(none.status, 416) << range;
    EXPECT_EQ(none.Header("Content-Range"), "bytes */300000") << range;
  }
  // Ranges that ask for more than the file get the file.
  auto over = Video({{"Range", "bytes=0-, 0-"}});
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body, bytes_);
}

TEST_F(VideoTest, ConditionalRequests) {
  const std::string at = base::FormatHTTPDate(modified_);
  // A minute earlier than the file, so to this client the video has changed since.
  const std::string before = base::FormatHTTPDate(modified_ - std::chrono::seconds{60});
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
    std::string body;
  };
  // "*" matches whatever exists and gives a 304, while a concrete tag matches nothing because the
  // server sends none. For If-Range the same mismatch means the whole file instead of the five
  // bytes, and a date must be the file's own, not merely an older one.
  const std::vector<Case> cases = {
      {"modified since: unchanged", {{"If-Modified-Since", at}}, 304, ""},
      {"modified since: changed", {{"If-Modified-Since", before}}, 200, bytes_},
      {"none match any", {{"If-None-Match", "*"}}, 304, ""},
      {"none match a tag", {{"If-None-Match", "\"abc\""}}, 200, bytes_},
      {"unmodified since: changed", {{"If-Unmodified-Since", before}}, 412, ""},
      {"unmodified since: unchanged", {{"If-Unmodified-Since", at}}, 200, bytes_},
      {"if-range date matches",
       {{"Range", "bytes=0-4"}, {"If-Range", at}},
       206,
       bytes_.substr(0, 5)},
      {"if-range date differs", {{"Range", "bytes=0-4"}, {"If-Range", before}}, 200, bytes_},
      {"if-range tag", {{"Range", "bytes=0-4"}, {"If-Range", "\"abc\""}}, 200, bytes_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Video(c.headers);
    EXPECT_EQ(r.status, c.status);
    // A 412 carries an error text as its body, so only its status is checked.
    if (c.status != 412) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 304) {
      // A client that keeps its copy still learns the date to ask with next time.
      EXPECT_EQ(r.Header("Last-Modified"), at);
    }
  }
}

TEST_F(VideoTest, OnlyAFileInsideCapturesIsServed) {
  // No video recorded.
  int64_t bare = NewCapture(task_);
  // A capture that was never finished has an empty path, which is told apart from a recorded video
  // whose file is gone.
  EXPECT_EQ(Video({}, bare).Error(), "capture has no video");
  EXPECT_EQ(Video({}, bare).status, 404);
  EXPECT_EQ(Video({}, 999).Error(), "capture not found");
  EXPECT_EQ(Call("GET", "/api/captures/v/video").Error(), "invalid capture id");

  // A stored path outside the captures folder (written by other means).
  testutil::WriteFile(outside_ + "/clip.mp4", "outside");
  int64_t out = NewCapture(task_);
  // Written through the store, since the finish endpoint would refuse this path. The file exists,
  // so the refusal must come from where it lies.
  ASSERT_OK(store_->FinishCapture(out, outside_ + "/clip.mp4", "", 1));
  auto r = Video({}, out);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "capture video file is missing");

  // Checked again at each request: replaced by a link after the finish.
  ASSERT_EQ(Video().status, 200);
  fs::remove(path_);
  fs::create_symlink(outside_ + "/clip.mp4", path_);
  auto linked = Video();
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(linked.Error(), "capture video file is missing");
  // Its folder replaced by a link out of the root.
  fs::remove(path_);
  // The folder is moved away whole, which frees its name for the link.
  fs::rename(captures_ + "/task-" + std::to_string(task_), root_ / "moved");
  // The outside folder holds a clip.mp4, so the recorded path still leads to a real file, this
  // time through its parent folder.
  fs::create_symlink(outside_, captures_ + "/task-" + std::to_string(task_));
  EXPECT_EQ(Video().Error(), "capture video file is missing");
  // Gone altogether.
  fs::remove(captures_ + "/task-" + std::to_string(task_));
  EXPECT_EQ(Video().Error(), "capture video file is missing");
}

TEST_F(VideoTest, TypeByExtensionElseSniffed) {
  const std::string dir = captures_ + "/task-" + std::to_string(task_);
  struct Case {
    std::string name;
    std::string data;
    std::string type;
  };
  // The first three hold text that is no video, so their type can come only from the extension,
  // and ".MOV" shows that its case is ignored. The last two have a name that settles nothing and
  // are judged by their bytes. The last literal is split after \x18 because the "f" that follows
  // would be read as another hex digit.
  const Case cases[] = {
      {"a.webm", "whatever", "video/webm"},
      {"b.MOV", "whatever", "video/quicktime"},
      {"c.mkv", "whatever", "video/x-matroska"},
      {"d.bin", "\x1A\x45\xDF\xA3\x01\x00\x00"s, "video/webm"},
      {"e",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(dir + "/" + c.name, c.data);
    // A capture holds one video, so each file gets a capture of its own.
    int64_t id = NewCapture(task_);
    ASSERT_EQ(Finish(id, fmt::format(R"({{"video_path":"{}"}})", dir + "/" + c.name)).status, 200);
    auto r = Video({}, id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    // Sniffing reads from the start of the file; the body must still come complete from its first
    // byte.
    EXPECT_EQ(r.body, c.data);
  }
}

}  // namespace
}  // namespace quorlane::server
