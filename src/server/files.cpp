// The attachment and capture endpoints: image uploads with their files,
// the capture records and their videos, served as static files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <random>
#include <set>

#include "base/contain.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/sniff.hpp"
#include "base/static_file.hpp"
#include "base/text.hpp"
#include "server/impl.hpp"
#include "server/multipart.hpp"

namespace quorlane::server {
namespace {

using internal::listJSON;
using internal::serviceError;
using internal::writeError;
using internal::writeJSON;
using internal::writeStatus;

// Longer stored file names are cut.
constexpr size_t kMaxFileName = 200;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// What a streamed file is read in.
constexpr size_t kChunk = 64 * 1024;

// Both ends of an attachment's life use this one set: an upload whose sniffed type is not in it is
// refused, and a stored row whose type is not in it is served as application/octet-stream. Adding
// a type here therefore also lets browsers receive it under its own name.
const std::set<std::string, std::less<>>& storableImageTypes() {
  static const std::set<std::string, std::less<>> types = {"image/png", "image/jpeg", "image/gif",
                                                           "image/webp", "image/bmp"};
  return types;
}

// An empty result means the 400 has already been written, so callers return at once and must not
// write a second answer.
std::optional<int64_t> attachmentID(Exchange& x) {
  auto id = internal::pathID(x.id);
  if (!id) writeError(x.res, 400, "invalid attachment id");
  return id;
}

std::optional<int64_t> captureID(Exchange& x) {
  auto id = internal::pathID(x.id);
  if (!id) writeError(x.res, 400, "invalid capture id");
  return id;
}

// ---------------------------------------------------------------------------
// Multipart bodies.

struct Part {
  std::optional<std::string> fileName;  // none when the part has none
  std::string data;
  bool complete = false;  // its closing delimiter arrived
};

// The first part of a multipart body, whatever its field name; none when
// the body holds no part or its first part's headers do not parse.
std::optional<Part> firstPart(std::string_view body, const std::string& boundary) {
  Part part;
  // Tells a body without a part apart from a part without data: an empty first part still sets
  // this and gives a Part with empty data.
  bool begun = false;
  internal::MultipartReader reader(boundary);
  reader.OnPart = [&](const internal::PartHeader& h) {
    if (begun) return false;  // the rest is not looked at
    begun = true;
    part.fileName = h.FileName;
    return true;
  };
  // The data can arrive in several pieces, so each is appended.
  reader.OnData = [&](std::string_view d) {
    part.data.append(d);
    return true;
  };
  // Stays false when the body stops inside the part; the upload handler answers that as a failed
  // read instead of storing a cut image.
  reader.OnPartEnd = [&] { part.complete = true; };
  (void)reader.Feed(body);
  // What counts here is whether a part began, not what Feed returned, since OnPart itself stops
  // the reader when a second part follows.
  if (!begun) return std::nullopt;
  return part;
}

// The name stored for an uploaded file: its last path element, control
// characters as "_", "image.png" for none, at most kMaxFileName bytes and
// never a broken UTF-8 character at the cut.
std::string storedFileName(const std::optional<std::string>& given) {
  std::string name = given.value_or("");
  // Both separators count, so "C:\Users\me\win.png" becomes "win.png" on any platform. A name that
  // ends in a separator, such as "dir/", becomes empty and gets the default below.
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  for (auto& c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative, compare below 0x20 and be
    // replaced; the cast keeps them.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  // Tested after the path is stripped, so "../.." ends here too: its last element is "..".
  if (name.empty() || name == "." || name == "..") return "image.png";
  if (name.size() > kMaxFileName) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With 199 letters
    // and a two-byte character (201 bytes), byte 200 is the character's second half, so the cut
    // moves to 199 and the whole character goes.
    size_t cut = kMaxFileName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

// ---------------------------------------------------------------------------
// Files.

std::string attachmentPath(const std::string& root, const domain::Attachment& a) {
  // Attachment 12 of task 7 named "a.png" lies at task-7/12-a.png under the root. The id in front
  // lets one task hold several uploads of the same name. Changing this layout would lose the files
  // already stored, since the path is worked out again for each read and delete.
  return base::JoinPath(root, fmt::format("task-{}", a.TaskID),
                        fmt::format("{}-{}", a.ID, a.Filename));
}

// What an answer streams: texts and stretches of one open file, in order.
struct Segment {
  std::string text;    // sent as it is when length is 0
  uint64_t first = 0;  // a stretch of the file
  uint64_t length = 0;
  // A length of 0 marks a text segment, so a stretch of an empty file counts as an empty text and
  // adds nothing.
  uint64_t size() const { return length > 0 ? length : text.size(); }
};

// Hands the segments to the library as a content provider of known length,
// reading the file from its descriptor as the client takes it.
void streamSegments(httplib::Response& res, std::shared_ptr<base::Fd> file,
                    std::vector<Segment> segments, const std::string& contentType) {
  // The announced length must equal what the provider will write, so it is summed from the same
  // segments that are streamed.
  uint64_t total = 0;
  for (const auto& s : segments) total += s.size();
  // Nothing to stream, as with an empty file: a plain empty body is set and no provider is
  // registered.
  if (total == 0) {
    res.set_content("", contentType);
    return;
  }
  // The provider runs after this function has returned and may be copied by the library, so the
  // segments and the descriptor are held by shared pointers that live as long as it does.
  auto parts = std::make_shared<std::vector<Segment>>(std::move(segments));
  res.set_content_provider(
      total, contentType,
      [file = std::move(file), parts](size_t offset, size_t length, httplib::DataSink& sink) {
        // Find the segment the library wants next.
        uint64_t start = 0;
        // The offset counts through the whole answer, not the file. With an 80-byte text followed
        // by a file stretch, offset 85 skips the text (start becomes 80) and lands 5 bytes into
        // the stretch. A call writes from one segment at most; the library asks again for what
        // follows.
        for (const auto& s : *parts) {
          if (offset < start + s.size()) {
            uint64_t within = offset - start;
            // Bounded by the rest of the segment, by what the library asked for and by one chunk,
            // so a large video never sits in memory whole.
            uint64_t n = std::min<uint64_t>({s.size() - within, length, kChunk});
            if (s.length == 0) return sink.write(s.text.data() + within, n);
            std::string buf(n, '\0');
            // Reads at an explicit position, so neither the file offset nor the order of earlier
            // reads matters.
            ssize_t got = ::pread(file->Get(), buf.data(), n, static_cast<off_t>(s.first + within));
            // A file that shrank under the answer ends it.
            if (got <= 0) return false;
            // A short read passes on just the bytes that came; the next call carries on from
            // there.
            return sink.write(buf.data(), static_cast<size_t>(got));
          }
          start += s.size();
        }
        return false;
      });
}

// Thirty hex digits carry 120 random bits, which makes a clash with bytes inside the video
// practically impossible.
std::string randomBoundary() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string out;
  for (int i = 0; i < 30; ++i) out += "0123456789abcdef"[hex(rd)];
  return out;
}

// The video's type: by its name's extension, else from its first bytes.
std::string videoType(const std::string& path, int fd) {
  // The extension wins even when the content says otherwise; the file is read only when its name
  // settles nothing.
  if (auto t = base::MediaTypeByExtension(path); !t.empty()) return std::string(t);
  std::string head(base::kSniffLength, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  // A file shorter than the sniff length is judged by the bytes it has, and a failed read by none.
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::string(base::SniffContentType(head));
}

}  // namespace

// ---------------------------------------------------------------------------

void Server::Impl::registerFileRoutes() {
  // The {id} text reaches the handlers unparsed in x.id. A path such as /api/captures/abc
  // therefore matches its route and gets a 400 from the handler.
  add("GET", "/api/tasks/{id}/attachments", &Impl::handleListAttachments);
  add("POST", "/api/tasks/{id}/attachments", &Impl::handleUploadAttachment);
  add("GET", "/api/attachments/{id}/data", &Impl::handleAttachmentData);
  add("DELETE", "/api/attachments/{id}", &Impl::handleDeleteAttachment);
  add("POST", "/api/captures", &Impl::handleCreateCapture);
  add("GET", "/api/captures", &Impl::handleListCaptures);
  add("GET", "/api/captures/{id}", &Impl::handleGetCapture);
  add("GET", "/api/captures/{id}/video", &Impl::handleCaptureVideo);
  add("POST", "/api/captures/{id}/finish", &Impl::handleFinishCapture);
  add("POST", "/api/captures/{id}/notes", &Impl::handleCaptureNotes);
}

// ---------------------------------------------------------------------------
// Attachments.

void Server::Impl::handleListAttachments(Exchange& x) {
  // When there is no id the answer has been written already, as with attachmentID.
  auto id = taskID(x);
  if (!id) return;
  // The task itself is not looked up, so an unknown task gets an empty list and not a 404.
  auto list = st_.ListAttachments(*id);
  if (!list) return writeError(x.res, 500, list.error().message);
  writeJSON(x.res, 200, listJSON(*list));
}

// Refuses in order of cost: id, task and content type first, then the body, then the bytes of the
// image. After that the folder is checked, the row stored and the file written; if the file fails,
// the row is taken back.
void Server::Impl::handleUploadAttachment(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  if (!st_.GetTask(*id)) return writeError(x.res, 404, "task not found");
  auto media = internal::parseMediaType(x.req.get_header_value("Content-Type"));
  if (!media || !media->first.starts_with("multipart/"))
    return writeError(x.res, 400, "expected multipart/form-data");
  // This must come before x.req.body is used below, and both of its failure flags must be checked
  // first.
  const UploadBody got = uploadBody(x.req);
  if (got.overCap) return writeError(x.res, 413, kUploadTooLarge);
  if (got.readFailed) return writeError(x.res, 500, "failed to read upload");

  auto part = firstPart(x.req.body, internal::mediaParam(media->second, "boundary").value_or(""));
  if (!part) return writeError(x.res, 400, "no file in upload");
  // The limit applies to the file itself, apart from the cap on the whole body, which also has to
  // hold the multipart framing.
  if (part->data.size() > kMaxUploadFile) return writeError(x.res, 413, kUploadTooLarge);
  if (!part->complete) return writeError(x.res, 500, "failed to read upload");

  // Only the bytes decide the type. The type the client declared for the part is not consulted, so
  // a JPEG sent as image/png is stored as image/jpeg.
  std::string type(base::SniffImageType(part->data));
  if (!storableImageTypes().contains(type))
    return writeError(x.res, 400, "only PNG, JPEG, GIF, WebP, and BMP images are supported");

  const std::string name = storedFileName(part->fileName);
  const std::string root = base::RootIn(cfg_.DataDir, "attachments");
  const std::string dir = base::JoinPath(root, fmt::format("task-{}", *id));
  // The folder must be ours before any row is stored: a link out of the
  // root counts as a folder that could not be made.
  if (!base::MkdirAll(dir, kDirMode))
    return writeError(x.res, 500, "failed to create attachment directory");
  // Checks where a file in this folder would really land. The probe uses the bare name, because
  // the final one needs an id that does not exist yet.
  if (auto where = base::Contain(root, base::JoinPath(dir, name));
      where.verdict != base::Containment::Inside || !where.Real) {
    return writeError(x.res, 500, "failed to create attachment directory");
  }

  // The row comes first because its id is part of the file's name.
  auto stored = st_.AddAttachment(*id, name, type, static_cast<int64_t>(part->data.size()));
  if (!stored) return writeError(x.res, 500, stored.error().message);
  const std::string path = attachmentPath(root, *stored);
  // O_EXCL makes the open fail if the path already exists, so an upload cannot overwrite another
  // file, and the cleanup below knows the file is its own.
  auto fd = base::OpenContained(root, path, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  bool written = false;
  if (fd) {
    base::Fd file(*fd);
    // The mode given to open is narrowed by the process umask: under 077, 0644 would become 0600.
    // fchmod sets the exact mode.
    written = ::fchmod(file.Get(), kFileMode) == 0 && base::WriteAll(file.Get(), part->data);
    if (!written) {
      // Only the file this upload made, which O_EXCL guarantees.
      if (auto where = base::Contain(root, path); where.Real) (void)::unlink(where.Real->c_str());
    }
  }
  // Covers both a file that could not be created and one that was not fully written. The row is
  // removed so that the list does not show an attachment without a file. If that removal fails it
  // is logged, and the client still gets the 500.
  if (!written) {
    log::BestEffort(logger_, st_.DeleteAttachment(stored->ID),
                    "task {}: failed to remove attachment {} whose file was not written", *id,
                    stored->ID);
    return writeError(x.res, 500, "failed to write file");
  }
  writeJSON(x.res, 201, domain::ToJson(*stored));
}

void Server::Impl::handleAttachmentData(Exchange& x) {
  auto id = attachmentID(x);
  if (!id) return;
  auto a = st_.GetAttachment(*id);
  if (!a) return writeError(x.res, 404, "attachment not found");
  const std::string root = base::RootIn(cfg_.DataDir, "attachments");
  // The path comes from the row but is checked again at each request, since a folder or file may
  // have been replaced by a link since the upload.
  auto fd = base::OpenContained(root, attachmentPath(root, *a), O_RDONLY);
  if (!fd) return writeError(x.res, 404, "attachment file not found");
  auto file = std::make_shared<base::Fd>(*fd);
  struct stat info {};
  if (::fstat(file->Get(), &info) != 0) return writeError(x.res, 404, "attachment file not found");

  // A row can hold a type that an upload would refuse, for example image/svg+xml. Such a file goes
  // out as plain bytes, so a browser does not render it.
  std::string type =
      storableImageTypes().contains(a->ContentType) ? a->ContentType : "application/octet-stream";
  x.res.status = 200;
  x.res.set_header("X-Content-Type-Options", "nosniff");
  // Applies when the file is opened as a page of its own: nothing may load and the document is
  // sandboxed.
  x.res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
  // The browser may keep the file for a day (86400 seconds), shared caches may not.
  x.res.set_header("Cache-Control", "private, max-age=86400");
  // The size is taken from the open descriptor, so it describes the same file that is streamed
  // even if the path is replaced meanwhile.
  streamSegments(x.res, std::move(file), {Segment{{}, 0, static_cast<uint64_t>(info.st_size)}},
                 type);
}

void Server::Impl::handleDeleteAttachment(Exchange& x) {
  auto id = attachmentID(x);
  if (!id) return;
  auto a = st_.GetAttachment(*id);
  if (!a) return writeError(x.res, 404, "attachment not found");
  const std::string root = base::RootIn(cfg_.DataDir, "attachments");
  // Only a regular file inside the root goes; a link there, or a folder
  // that leads elsewhere, is left alone (the row still goes).
  auto where = base::Contain(root, attachmentPath(root, *a));
  struct stat info {};
  if (where.verdict == base::Containment::Inside && where.Real &&
      ::lstat(where.Real->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    (void)::unlink(where.Real->c_str());
  }
  // The row goes last. If this fails, the attachment is still listed and the delete can be
  // repeated, and the file step above tolerates a file that is already gone.
  if (auto done = st_.DeleteAttachment(*id); !done)
    return writeError(x.res, 500, done.error().message);
  writeStatus(x.res, 200, "deleted");
}

// ---------------------------------------------------------------------------
// Captures.

void Server::Impl::handleCreateCapture(Exchange& x) {
  auto b = body(x);
  if (!b) return;
  // Fields the client leaves out keep these defaults; a field of the wrong type, such as
  // "task_id":"1", fails the read below and gives a 400.
  int64_t taskID = 0;
  int64_t requestID = 0;
  std::string initiator, targetDesc, mode;
  if (!b->Int("task_id", taskID) || !b->Int("request_id", requestID) ||
      !b->Text("initiator", initiator) || !b->Text("target_desc", targetDesc) ||
      !b->Text("mode", mode)) {
    return writeError(x.res, 400, "invalid JSON");
  }
  auto created = captureSvc_->Create(taskID, requestID, initiator, targetDesc, mode);
  if (!created) return serviceError(x.res, created.error());
  writeJSON(x.res, 201, domain::ToJson(*created));
}

void Server::Impl::handleListCaptures(Exchange& x) {
  // A missing or non-numeric task_id becomes 0, which lists the captures of all tasks.
  int64_t taskID = base::ParseInt64(x.req.get_param_value("task_id")).value_or(0);
  auto list = captureSvc_->List(taskID);
  if (!list) return writeError(x.res, 500, list.error().message);
  writeJSON(x.res, 200, listJSON(*list));
}

void Server::Impl::handleGetCapture(Exchange& x) {
  auto id = captureID(x);
  if (!id) return;
  auto c = captureSvc_->Get(*id);
  if (!c) return serviceError(x.res, c.error());
  writeJSON(x.res, 200, domain::ToJson(*c));
}

void Server::Impl::handleFinishCapture(Exchange& x) {
  auto id = captureID(x);
  if (!id) return;
  auto b = body(x);
  if (!b) return;
  std::string videoPath, transcript;
  double duration = 0;
  if (!b->Text("video_path", videoPath) || !b->Text("transcript", transcript) ||
      !b->Number("duration_sec", duration)) {
    return writeError(x.res, 400, "invalid JSON");
  }
  // Checked before the path, so a negative duration is refused without touching the capture's
  // status.
  if (duration < 0) return writeError(x.res, 400, "duration_sec must not be negative");
  // An empty path is a valid finish without a video. A path that is not acceptable also marks the
  // capture as failed; a later finish with a good path can still make it ready.
  if (!videoPath.empty() && !captureSvc_->AcceptableVideoPath(videoPath)) {
    log::BestEffort(logger_, captureSvc_->Fail(*id), "capture {}: failed to mark failed", *id);
    return writeError(x.res, 400, "video_path does not name an existing file");
  }
  // Replaces what an earlier finish stored; a field missing from this request is stored as empty
  // or 0.
  if (auto done = captureSvc_->Finish(*id, videoPath, transcript, duration); !done)
    return serviceError(x.res, done.error());
  writeStatus(x.res, 200, "ready");
}

void Server::Impl::handleCaptureNotes(Exchange& x) {
  auto id = captureID(x);
  if (!id) return;
  auto b = body(x);
  if (!b) return;
  std::string notes;
  if (!b->Text("notes", notes)) return writeError(x.res, 400, "invalid JSON");
  if (auto done = captureSvc_->SetNotes(*id, notes); !done)
    return serviceError(x.res, done.error());
  writeStatus(x.res, 200, "updated");
}

void Server::Impl::handleCaptureVideo(Exchange& x) {
  auto id = captureID(x);
  if (!id) return;
  auto c = captureSvc_->Get(*id);
  if (!c) return serviceError(x.res, c.error());
  if (c->VideoPath.empty()) return writeError(x.res, 404, "capture has no video");
  // Checked again now: the file may have been replaced since the finish.
  auto fd = base::OpenContained(captureSvc_->CapturesRoot(), c->VideoPath, O_RDONLY);
  if (!fd) return writeError(x.res, 404, "capture video file is missing");
  auto file = std::make_shared<base::Fd>(*fd);
  struct stat info {};
  if (::fstat(file->Get(), &info) != 0)
    return writeError(x.res, 404, "capture video file is missing");
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const std::string type = videoType(c->VideoPath, file->Get());

  // The modification time is the only validator set; there is no entity tag. A tag sent in
  // If-None-Match or If-Range therefore matches nothing and the request gets the whole file.
  base::Validators v;
  if (info.st_mtim.tv_sec > 0)
    v.Modified = base::SysSeconds{std::chrono::seconds{info.st_mtim.tv_sec}};
  // Set before the conditions are checked so that a 304 carries it too.
  if (v.Modified) x.res.set_header("Last-Modified", base::FormatHTTPDate(*v.Modified));
  x.res.set_header("Accept-Ranges", "bytes");
  x.res.set_header("X-Content-Type-Options", "nosniff");

  const auto& h = x.req;
  // The views below need the texts to outlive them.
  const std::string ifMatch = h.get_header_value("If-Match");
  const std::string ifNoneMatch = h.get_header_value("If-None-Match");
  const std::string ifModifiedSince = h.get_header_value("If-Modified-Since");
  const std::string ifUnmodifiedSince = h.get_header_value("If-Unmodified-Since");
  const std::string ifRange = h.get_header_value("If-Range");
  const base::Conditions cond{h.method,        ifMatch,           ifNoneMatch,
                              ifModifiedSince, ifUnmodifiedSince, ifRange};
  // Conditions come before ranges: a client whose copy is current gets a 304 whatever Range it
  // sent.
  switch (base::CheckPreconditions(cond, v)) {
    case base::Precondition::NotModified:
      x.res.status = 304;
      return;
    case base::Precondition::Failed:
      return writeError(x.res, 412, "precondition failed");
    case base::Precondition::Proceed:
      break;
  }

  base::RangeRequest ranges;
  // With an If-Range that no longer matches, ranges keeps its default and the whole file is sent,
  // so a client does not join pieces of two different videos.
  if (base::RangeApplies(cond.IfRange, v))
    ranges = base::ParseByteRanges(h.get_header_value("Range"), size);
  if (ranges.kind == base::RangeRequest::Unsatisfiable) {
    // Tells the client the real size, so that it can ask again with a valid range.
    x.res.set_header("Content-Range", fmt::format("bytes */{}", size));
    return writeError(x.res, 416, "invalid range: failed to overlap");
  }
  if (ranges.kind == base::RangeRequest::Partial) {
    // Ranges that add up to more than the file are answered with the file.
    uint64_t sum = 0;
    // For a 300000-byte file "bytes=0-, 0-" adds up to 600000, more than the file, and gets a
    // plain 200. Overlapping ranges whose sum stays within the size are still sent as asked.
    for (const auto& r : ranges.Ranges) sum += r.Length();
    if (sum > size) ranges = {};
  }
  if (ranges.kind != base::RangeRequest::Partial) {
    x.res.status = 200;
    return streamSegments(x.res, std::move(file), {Segment{{}, 0, size}}, type);
  }
  x.res.status = 206;
  // A single range is sent bare, with its position in the header; two or more need the multipart
  // form built below.
  if (ranges.Ranges.size() == 1) {
    const auto& r = ranges.Ranges.front();
    x.res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", r.First, r.Last, size));
    return streamSegments(x.res, std::move(file), {Segment{{}, r.First, r.Length()}}, type);
  }
  const std::string boundary = randomBoundary();
  std::vector<Segment> parts;
  bool opening = true;
  for (const auto& r : ranges.Ranges) {
    // Only the text is set, so length stays 0 and the segment is sent as text. The line break
    // before a delimiter belongs to the delimiter, not to the data in front of it, and the first
    // delimiter has no data in front.
    parts.push_back(
        Segment{fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes "
                            "{}-{}/{}\r\n\r\n",
                            opening ? "" : "\r\n", boundary, type, r.First, r.Last, size)});
    parts.push_back(Segment{{}, r.First, r.Length()});
    opening = false;
  }
  parts.push_back(Segment{fmt::format("\r\n--{}--\r\n", boundary)});
  // The video's own type is repeated in each part, since the outer header now names the multipart
  // form.
  streamSegments(x.res, std::move(file), std::move(parts),
                 "multipart/byteranges; boundary=" + boundary);
}

}  // namespace quorlane::server
