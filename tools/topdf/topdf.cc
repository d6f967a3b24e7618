// tolva-topdf: the PDF conversion peer of the development stack and the
// tests. It answers the office conversion route the service calls,
//
//   POST /convert/office   multipart form: file part "files" (the document,
//                          an office file), field "landscape" ("true" turns
//                          a workbook's pages to landscape)
//
// with the PDF LibreOffice (headless, from Debian) makes of the document,
// and GET /health with "ok". Each conversion runs in a private folder of
// its own (the document, a LibreOffice profile copied from one made at
// start, the output), bounded in time, and the folder is removed when the
// answer is made. The workbooks' font "宋体" is drawn with a CJK font of the
// same digit width (see kFontsConf), so pages keep the workbook's width. Answers: 200
// application/pdf; 400 for a form without a document; 503 when the conversion takes too long; 500
// when LibreOffice makes no PDF.
//
//   tolva-topdf [-listen 127.0.0.1:3000] [-soffice soffice] [-timeout 60] [-jobs 4]
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <restinio/all.hpp>
#include <restinio/helpers/file_upload.hpp>
#include <restinio/helpers/multipart_body.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "xlsx/zip_archive.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string fonts_conf;  // written at start into the work folder
  std::string host = "127.0.0.1";
  uint16_t port = 3000;
  std::string soffice = "soffice";
  int timeout_seconds = 60;
  int jobs = 4;
};

constexpr uint64_t kMaxBody = 128u << 20;

// The workbooks name "宋体" (SimSun) as their font, which Debian does not
// have. Column widths are counted in digits of that font, so the font
// LibreOffice takes instead must have digits of its width (half an em) or
// the pages come out wider than the workbook: the CJK fonts with half-width
// Latin letters are preferred.
constexpr const char* kFontsConf = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <alias binding="same">
    <family>宋体</family>
    <prefer><family>WenQuanYi Zen Hei Mono</family><family>Noto Sans Mono CJK SC</family></prefer>
  </alias>
  <alias binding="same">
    <family>SimSun</family>
    <prefer><family>WenQuanYi Zen Hei Mono</family><family>Noto Sans Mono CJK SC</family></prefer>
  </alias>
</fontconfig>
)";

// At most `jobs` LibreOffice processes at a time.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  void Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Give() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// A private folder, removed with everything in it.
class Folder {
 public:
  explicit Folder(const fs::path& parent) {
    std::string tmpl = (parent / "job-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string FileUrl(const fs::path& p) { return "file://" + p.string(); }

// Runs LibreOffice in its own process group and waits at most `timeout`;
// the whole group is killed afterwards, so no helper process survives a
// conversion. True when it ended with status 0 in time.
enum class RunEnd { kDone, kFailed, kTimedOut };
RunEnd RunSoffice(const Options& o, const fs::path& profile, std::vector<std::string> args,
                  const fs::path& log, std::chrono::seconds timeout) {
  std::vector<std::string> argv{o.soffice,     "-env:UserInstallation=" + FileUrl(profile),
                                "--headless",  "--invisible",
                                "--nologo",    "--nodefault",
                                "--norestore", "--nolockcheck"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid < 0) return RunEnd::kFailed;
  if (pid == 0) {
    ::setpgid(0, 0);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
    }
    ::setenv("HOME", profile.parent_path().c_str(), 1);
    if (!o.fonts_conf.empty()) ::setenv("FONTCONFIG_FILE", o.fonts_conf.c_str(), 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    std::perror("exec soffice");
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  RunEnd end = RunEnd::kTimedOut;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      end = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunEnd::kDone : RunEnd::kFailed;
      break;
    }
    if (r < 0) {
      end = RunEnd::kFailed;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  if (end == RunEnd::kTimedOut) ::waitpid(pid, &status, 0);
  return end;
}

// The pages of every sheet of a workbook turned to landscape: the sheet
// parts' page setup says so. A document that is not such a workbook is
// left as it is.
std::string Landscape(const std::string& doc) {
  auto zip = tolva::xlsx::ZipArchive::Read(doc);
  if (!zip.ok()) return doc;
  std::map<std::string, std::string, std::less<>> parts;
  for (const std::string& name : zip->Names()) {
    if (!name.starts_with("xl/worksheets/sheet") || !name.ends_with(".xml")) continue;
    auto xml = zip->Extract(name);
    if (!xml.ok() || !*xml) return doc;
    std::string& s = **xml;
    size_t setup = s.find("<pageSetup");
    if (setup != std::string::npos) {
      size_t end = s.find('>', setup);
      size_t orient = s.find("orientation=\"", setup);
      if (orient != std::string::npos && orient < end) {
        size_t value = orient + 13;
        s.replace(value, s.find('"', value) - value, "landscape");
      } else {
        s.insert(setup + 10, " orientation=\"landscape\"");
      }
    } else {
      // The page setup follows the margins, or stands where they would.
      size_t at = std::string::npos;
      size_t margins = s.find("<pageMargins");
      if (margins != std::string::npos) {
        size_t close = s.find("/>", margins);
        if (close != std::string::npos) at = close + 2;
      }
      for (const char* next : {"<headerFooter", "<drawing", "<legacyDrawing", "</worksheet>"}) {
        if (at != std::string::npos) break;
        at = s.find(next);
      }
      if (at == std::string::npos) return doc;
      s.insert(at, "<pageSetup orientation=\"landscape\"/>");
    }
    parts.emplace(name, std::move(s));
  }
  if (parts.empty()) return doc;
  auto rewritten = zip->Rewrite(parts);
  return rewritten.ok() ? *rewritten : doc;
}

// The extension LibreOffice is told the document has: the uploaded file
// name's when it is an office format, else ".xlsx". The client's name is
// never used as a path.
std::string Extension(const std::string& filename) {
  static const char* kKnown[] = {".xlsx", ".xls", ".ods", ".csv",  ".docx", ".doc",
                                 ".odt",  ".rtf", ".txt", ".pptx", ".ppt",  ".odp"};
  size_t dot = filename.rfind('.');
  if (dot == std::string::npos) return ".xlsx";
  std::string ext = tolva::LowerAscii(std::string_view(filename).substr(dot));
  for (const char* k : kKnown) {
    if (ext == k) return ext;
  }
  return ".xlsx";
}

struct Form {
  std::optional<std::string> document;
  std::string filename;
  bool landscape = false;
};

std::optional<std::string> FieldName(const restinio::multipart_body::parsed_part_t& part) {
  namespace hfp = restinio::http_field_parsers;
  auto field = part.fields.opt_value_of(restinio::http_field::content_disposition);
  if (!field) return std::nullopt;
  auto parsed = hfp::content_disposition_value_t::try_parse(*field);
  if (!parsed || parsed->value != "form-data") return std::nullopt;
  auto name = hfp::find_first(parsed->parameters, "name");
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::optional<Form> ReadForm(const restinio::request_handle_t& req) {
  Form form;
  auto result = restinio::multipart_body::enumerate_parts(
      *req,
      [&](restinio::multipart_body::parsed_part_t part) {
        std::optional<std::string> name = FieldName(part);
        if (!name) return restinio::multipart_body::handling_result_t::continue_enumeration;
        if (*name == "files" && !form.document) {
          auto file = restinio::file_upload::analyze_part(std::move(part));
          if (file) {
            form.document = std::string(file->body);
            form.filename = file->filename.value_or("");
          }
        } else if (*name == "landscape") {
          form.landscape = part.body == "true";
        }
        return restinio::multipart_body::handling_result_t::continue_enumeration;
      },
      "multipart", "form-data");
  if (!result) return std::nullopt;
  return form;
}

struct Answer {
  int status;
  std::string type;
  std::string body;
};

class Converter {
 public:
  Converter(Options o, fs::path base) : o_(std::move(o)), base_(std::move(base)), slots_(o_.jobs) {}

  // Makes the profile every conversion starts from; conversions start
  // from an empty one when it cannot be made.
  void PrepareProfile() {
    fs::path profile = base_ / "profile";
    RunEnd end = RunSoffice(o_, profile, {"--terminate_after_init"}, base_ / "profile.log",
                            std::chrono::seconds(o_.timeout_seconds));
    template_ready_ = end == RunEnd::kDone && fs::exists(profile);
    if (template_ready_) {
      std::printf("[topdf] profile ready\n");
    } else {
      std::fprintf(stderr, "[topdf] profile not made; each conversion makes its own\n");
    }
  }

  Answer Convert(const Form& form) {
    if (!form.document || form.document->empty())
      return {400, "text/plain", "no document in form field \"files\"\n"};
    Folder job(base_);
    if (!job.ok()) return {500, "text/plain", "no room for the conversion\n"};
    fs::path input = job.path() / ("document" + Extension(form.filename));
    {
      std::ofstream out(input, std::ios::binary);
      const std::string& doc = form.landscape ? Landscape(*form.document) : *form.document;
      out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
      if (!out) return {500, "text/plain", "could not store the document\n"};
    }
    fs::path profile = job.path() / "profile";
    if (template_ready_) {
      std::error_code ec;
      fs::copy(base_ / "profile", profile, fs::copy_options::recursive, ec);
    }
    fs::path outdir = job.path() / "out";
    slots_.Take();
    RunEnd end = RunSoffice(o_, profile,
                            {"--convert-to", "pdf", "--outdir", outdir.string(), input.string()},
                            job.path() / "soffice.log", std::chrono::seconds(o_.timeout_seconds));
    slots_.Give();
    if (end == RunEnd::kTimedOut) return {503, "text/plain", "conversion took too long\n"};
    fs::path pdf = outdir / "document.pdf";
    std::ifstream in(pdf, std::ios::binary);
    if (!in) {
      std::ifstream log(job.path() / "soffice.log");
      std::stringstream ss;
      ss << "LibreOffice made no PDF\n" << log.rdbuf();
      return {500, "text/plain", ss.str()};
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return {200, "application/pdf", ss.str()};
  }

 private:
  Options o_;
  fs::path base_;
  Slots slots_;
  bool template_ready_ = false;
};

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-listen") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      o.host = value.substr(0, colon);
      o.port = static_cast<uint16_t>(std::atoi(value.c_str() + colon + 1));
    } else if (flag == "-soffice") {
      o.soffice = value;
    } else if (flag == "-timeout") {
      o.timeout_seconds = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-jobs") {
      o.jobs = std::max(1, std::atoi(value.c_str()));
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> opts = ParseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr,
                 "usage: %s [-listen 127.0.0.1:3000] [-soffice soffice] [-timeout 60] [-jobs 4]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolva-topdf-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl;
  opts->fonts_conf = (base / "fonts.conf").string();
  std::ofstream(opts->fonts_conf) << kFontsConf;
  Converter converter(*opts, base);
  converter.PrepareProfile();

  using Traits = restinio::default_traits_t;
  asio::io_context ioctx;
  std::atomic<int> bound{0};
  std::atomic<int> inflight{0};
  std::atomic<bool> listen_failed{false};
  restinio::http_server_t<Traits> server(restinio::external_io_context(ioctx), [&](auto& s) {
    s.address(opts->host);
    s.port(opts->port);
    s.incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(kMaxBody));
    s.handle_request_timeout(std::chrono::seconds(opts->timeout_seconds + 30));
    s.acceptor_post_bind_hook(
        [&](asio::ip::tcp::acceptor& a) { bound = a.local_endpoint().port(); });
    s.request_handler([&](restinio::request_handle_t req) {
      const auto target = req->header().path();
      if (req->header().method() == restinio::http_method_get() && target == "/health") {
        req->create_response().set_body("ok\n").done();
        return restinio::request_accepted();
      }
      if (req->header().method() != restinio::http_method_post() || target != "/convert/office") {
        return restinio::request_rejected();
      }
      // A conversion takes seconds: it runs on a thread of its own, and the
      // answer is sent from there.
      inflight.fetch_add(1);
      std::thread([req, &converter, &inflight] {
        std::optional<Form> form = ReadForm(req);
        Answer a =
            form ? converter.Convert(*form) : Answer{400, "text/plain", "not a multipart form\n"};
        req->create_response(restinio::http_status_line_t{
                                 restinio::http_status_code_t{static_cast<uint16_t>(a.status)},
                                 a.status == 200 ? "OK" : "Error"})
            .append_header(restinio::http_field::content_type, a.type)
            .set_body(std::move(a.body))
            .done();
        inflight.fetch_sub(1);
      }).detach();
      return restinio::request_accepted();
    });
  });

  asio::signal_set stop(ioctx, SIGINT, SIGTERM);
  stop.async_wait([&](const asio::error_code&, int) {
    server.close_async([&] { ioctx.stop(); }, [&](std::exception_ptr) { ioctx.stop(); });
  });
  server.open_async(
      [&] {
        std::printf("[topdf] listening on %s:%d\n", opts->host.c_str(), bound.load());
        std::fflush(stdout);
      },
      [&](std::exception_ptr ex) {
        try {
          std::rethrow_exception(ex);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[topdf] can not listen on %s:%d: %s\n", opts->host.c_str(),
                       opts->port, e.what());
        }
        listen_failed = true;
        ioctx.stop();
      });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioctx.run(); });
  for (auto& t : threads) t.join();
  // Conversions under way end on their own time limit, killing their
  // LibreOffice; the folder goes once they have.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(opts->timeout_seconds + 5);
  while (inflight.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return listen_failed ? 1 : 0;
}
