// The real-KiCad test kit. Test code only: it runs KiCad's programs the plain
// POSIX way and never goes through tolvane's own runners, so what it reports
// is KiCad's word, not the code under test's.
#include "tolvane_testing/kicad.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable itself. output_key walks it to find the
// settings that reach KiCad through the environment.
extern char** environ;

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <pugixml.hpp>

#include "tolvane_platform/process.hpp"
#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::test::kicad {

namespace {

std::string read_file(const fs::path& p) {
  return tolvane::test::read_text(p);
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next statement can start a KiCad program on it. Binary mode keeps the bytes as given.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh folder under the temporary folder the process started with; short,
// because the editor's socket path must fit a Unix socket address.
fs::path make_folder(std::string_view prefix) {
  std::string pattern = (fs::path("/tmp") / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the chosen letters over the six X in place, so it needs the writable buffer,
  // and `pattern` holds the real path afterwards. An editor's socket below such a folder,
  // "/tmp/tvke-XXXXXX/tmp/kicad/api.sock", is 35 characters long, well under the 108 bytes a Linux
  // socket address has for it.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  return fs::path(pattern);
}

// The folder lives exactly as long as this object, so whatever a caller wants out of it has to be
// read before the scope ends, as cli_output does with the file KiCad wrote. A failed removal is
// only noted in `ec`, because a destructor must not throw.
struct ScratchFolder {
  fs::path path = make_folder("tvkit");
  ~ScratchFolder() {
    std::error_code ec;
    platform::remove_tree(path, ec);
  }
};

// Cuts newlines, carriage returns and spaces off the end, but only spaces and newlines off the
// front; tabs stay. "9.0.8\n" becomes "9.0.8", and a text of nothing but blanks becomes empty.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// The one place where the kit runs a program and waits for it. The quotes put into `command` only
// make failure messages readable; the arguments themselves are handed on as a list.
Run run_program(const fs::path& program, const std::vector<std::string>& args,
                const std::optional<fs::path>& cwd, std::chrono::seconds limit,
                std::map<std::string, std::string> env = {}) {
  Run run;
  run.command = program.string();
  for (const auto& a : args) run.command += " '" + a + "'";
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.working_dir = cwd;
  spec.extra_env = std::move(env);
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto out = platform::run_process(spec);
  // A program that could not be started keeps the exit code of -1 that Run begins with, so ok() is
  // false and callers need no separate case for it.
  if (!out) {
    run.err = "cannot start " + program.string();
    return run;
  }
  run.exit_code = out->exit_code;
  run.timed_out = out->timed_out;
  run.out = std::move(out->stdout_text);
  run.err = std::move(out->stderr_text);
  return run;
}

// Gives none alike for a missing program, one that fails and one that takes longer than a minute;
// the lookups treat all of these as "not installed".
std::optional<std::string> version_of(const fs::path& cli) {
  std::error_code ec;
  if (!fs::exists(cli, ec)) return std::nullopt;
  Run r = run_program(cli, {"version"}, std::nullopt, std::chrono::seconds(60));
  if (!r.ok()) return std::nullopt;
  return trim(r.out);
}

int major_of(const std::string& version_text) {
  try {
    // stoi stops at the first character that is not a digit, so "9.0.8" gives 9 and "10.0.1" gives
    // 10. Text with no leading number throws and ends as 0, which matches neither version.
    return std::stoi(version_text);
  } catch (...) {
    return 0;
  }
}

// Holds one or the other: `kicad` with an empty `why`, or no `kicad` and the sentence for the skip
// message.
struct Found {
  std::optional<Kicad> kicad;
  std::string why;
};

Found look_for_kicad9() {
  Found f;
  const fs::path cli = "/usr/bin/kicad-cli";
  auto v = version_of(cli);
  if (!v) {
    f.why = "KiCad 9 is not installed (no /usr/bin/kicad-cli; `make deps` installs it): real-KiCad 9 cases skipped";
    return f;
  }
  if (major_of(*v) != 9) {
    f.why = "the installed kicad-cli is " + *v + ", not KiCad 9: real-KiCad 9 cases skipped";
    return f;
  }
  // Only kicad-cli has been run by now. The other programs are set to their usual Debian places,
  // and a case meets them when it first starts one.
  Kicad k;
  k.version = Version::kicad9;
  k.major = 9;
  k.version_text = *v;
  k.cli = cli;
  k.python = "/usr/bin/python3";
  k.pcbnew = "/usr/bin/pcbnew";
  k.project_manager = "/usr/bin/kicad";
  k.share = "/usr/share/kicad";
  f.kicad = k;
  return f;
}

// KiCad 10 lives in a Debian sid chroot made by scripts/kicad10-chroot.sh,
// whose wrappers (bin/kicad-cli, bin/python3, bin/pcbnew beside the root) run
// the chroot's programs with the temporary folder bind-mounted.
Found look_for_kicad10() {
  Found f;
  const char* env = ::getenv("TOLVANE_KICAD10_ROOT");
  // A variable that is set but empty counts as unset, so the default place is used then too.
  fs::path base = env && *env ? fs::path(env) : fs::path("/var/cache/tolvane-kicad10");
  fs::path cli = base / "bin" / "kicad-cli";
  auto v = version_of(cli);
  if (!v) {
    f.why = "KiCad 10 is not set up (no " + cli.string() +
            "; scripts/kicad10-chroot.sh makes it, as root with debootstrap): real-KiCad 10 cases skipped";
    return f;
  }
  if (major_of(*v) != 10) {
    f.why = cli.string() + " is " + *v + ", not KiCad 10: real-KiCad 10 cases skipped";
    return f;
  }
  Kicad k;
  k.version = Version::kicad10;
  k.major = 10;
  k.version_text = *v;
  k.cli = cli;
  k.python = base / "bin" / "python3";
  k.pcbnew = base / "bin" / "pcbnew";
  k.project_manager = base / "bin" / "kicad";
  k.chroot = base / "root";
  // The path is written without a leading slash on purpose: joining an absolute path with `/`
  // drops the left side and would give the host's own /usr/share/kicad. With the default base this
  // is /var/cache/tolvane-kicad10/root/usr/share/kicad, which the test process can read from
  // outside the chroot.
  k.share = k.chroot / "usr/share/kicad";
  f.kicad = k;
  return f;
}

// Each version has its own flag, so asking for one never starts the other's kicad-cli. The results
// are statics that are not written again after the lookup, which is why `find` can give out
// pointers into them that hold for the rest of the process.
const Found& found(Version v) {
  static std::once_flag once9, once10;
  static Found f9, f10;
  if (v == Version::kicad9) {
    std::call_once(once9, [] { f9 = look_for_kicad9(); });
    return f9;
  }
  std::call_once(once10, [] { f10 = look_for_kicad10(); });
  return f10;
}

// Tells whether a child still runs, and collects it if it has ended. The order matters: an ended
// child that nobody has waited for still answers signal 0 as if it existed, so waitpid is asked
// first and kill only afterwards.
bool alive(long pid) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (r == static_cast<pid_t>(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void end_process(long pid) {
  // Zero means "never started": it is what spawn gives on failure and what the LiveEditor fields
  // begin with. It must not reach kill, where 0 signals the whole process group of the tests and
  // -1 nearly every process of the user.
  if (pid <= 0) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  // Asks politely first, then looks 50 times at 100 ms apart, about five seconds, before it kills.
  // The last waitpid blocks, so that a killed child is collected too.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == static_cast<pid_t>(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

// Starts a program without waiting for it, with its output going to `log`. Gives the process id,
// or 0 when it could not start, the value that alive and end_process take as "no process".
long spawn(const fs::path& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env, const fs::path& log) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.extra_env = env;
  auto child = platform::spawn_detached(spec, log);
  return child ? child->pid : 0;
}

}  // namespace

// This function, tag_of and `found` treat whatever is not kicad9 as KiCad 10, so a further version
// needs a case in each of them as well as an entry in all_versions.
std::string name_of(Version v) { return v == Version::kicad9 ? "KiCad 9" : "KiCad 10"; }
std::string tag_of(Version v) { return v == Version::kicad9 ? "kicad9" : "kicad10"; }
const std::vector<Version>& all_versions() {
  static const std::vector<Version> all{Version::kicad9, Version::kicad10};
  return all;
}

std::map<std::string, std::string> Kicad::library_env() const {
  // The number is part of the variable's name, so each KiCad gets its own set: major 10 gives
  // "KICAD10_SYMBOL_DIR". The values do not use `share`, because for KiCad 10 that begins with the
  // chroot's folder on the host.
  const std::string p = "KICAD" + std::to_string(major) + "_";
  // Paths as KiCad's own programs see them (inside the chroot for KiCad 10).
  const fs::path inside = "/usr/share/kicad";
  return {{p + "SYMBOL_DIR", (inside / "symbols").string()},
          {p + "FOOTPRINT_DIR", (inside / "footprints").string()},
          {p + "3DMODEL_DIR", "/usr/share/kicad/3dmodels"},
          {p + "TEMPLATE_DIR", (inside / "template").string()}};
}

const Kicad* find(Version version) {
  const Found& f = found(version);
  return f.kicad ? &*f.kicad : nullptr;
}

std::string why_missing(Version version) { return found(version).why; }

std::string Run::describe() const {
  // A timeout is told instead of the exit code. The text after it is the error output, or the
  // standard output when the former is blank, cut to 2000 bytes so that one failure does not flood
  // the test log.
  std::string s = command + (timed_out ? " timed out" : " exited " + std::to_string(exit_code));
  std::string e = trim(err);
  if (e.empty()) e = trim(out);
  if (e.size() > 2000) e = e.substr(0, 2000) + "…";
  if (!e.empty()) s += ": " + e;
  return s;
}

Run run_cli(const Kicad& kicad, const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
            std::chrono::seconds limit) {
  return run_program(kicad.cli, args, cwd, limit);
}

Run run_python(const Kicad& kicad, const std::string& script, const std::vector<std::string>& args,
               std::chrono::seconds limit) {
  // With `-c` Python puts "-c" itself into sys.argv[0], so the first of `args` is sys.argv[1].
  std::vector<std::string> all{"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(kicad.python, all, std::nullopt, limit);
}

// ---- KiCad's outputs, once per set of inputs ----

namespace {

// A SHA-256 over a sequence of parts. It owns the OpenSSL context, so it cannot be copied: two
// owners would free it twice.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  // Each part with its length, so no two lists of parts read the same.
  void add(std::string_view part) {
    // For example, the parts "ab" and "c" are read as "2:ab1:c", and "a" and "bc" as "1:a2:bc".
    // Without the lengths both would be "abc" and two different commands could share one kept
    // output.
    const std::string length = std::to_string(part.size()) + ":";
    EVP_DigestUpdate(ctx_, length.data(), length.size());
    EVP_DigestUpdate(ctx_, part.data(), part.size());
  }
  // Finishes the digest, so it is called once and last; nothing may be added afterwards. The 32
  // bytes of a SHA-256 become 64 characters, high half of each byte first: 0xaf gives "af".
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(kDigits[md[i] >> 4]);
      out.push_back(kDigits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A program as it is installed: a new build of KiCad under the same version
// text is another judge.
std::string identity_of(const fs::path& program) {
  struct stat st {};
  // Size and time of change stand in for the content, which saves reading a whole program on each
  // call. A missing program has an identity too, so installing it later changes the key.
  if (::stat(program.c_str(), &st) != 0) return program.string() + " (none)";
  return program.string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Whether every sheet a schematic places lies inside its own folder, so the
// folder's files are all the sheets KiCad reads: a file name that climbs out,
// is absolute or goes through a variable may name any file.
bool sheets_stay_inside(std::string_view text) {
  // Both spellings of the property are looked for. Each key ends with the opening quote of the
  // value, so the file name starts right behind the match.
  for (std::string_view key : {"(property \"Sheetfile\" \"", "(property \"Sheet file\" \""}) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      std::string name;
      for (std::size_t i = at + key.size(); i < text.size() && text[i] != '"'; ++i) {
        // A backslash is dropped and the character behind it kept, so an escaped quote does not
        // end the name. An escaped backslash leaves one backslash in the name, which the test
        // below then refuses.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        name.push_back(text[i]);
      }
      // "amp.kicad_sch" and "sub/amp.kicad_sch" pass; "../amp.kicad_sch", "/lib/amp.kicad_sch" and
      // "${LIB}/amp.kicad_sch" do not. The test is coarse, and "a..b.kicad_sch" is refused as
      // well, but a wrong refusal only costs a fresh run of KiCad, where a wrong pass could give
      // an outdated answer.
      if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos ||
          name.find('$') != std::string::npos || name.find('\\') != std::string::npos ||
          name.find(':') != std::string::npos)
        return false;
    }
  }
  return true;
}

// The digest of everything that decides what kicad-cli makes of `input`, none
// where the files cannot be all of it (or are too many to read on every call).
std::optional<std::string> output_key(const Kicad& kicad, const std::vector<std::string>& args, const fs::path& input) {
  // The largest of KiCad's demos (vme-wren, about 120 MB with its 70 MB
  // board) are read and digested in about 0.2 s, where each netlist of one
  // takes KiCad seconds: only a folder far larger than any demo is not kept.
  constexpr std::size_t kMostFiles = 400;
  // 256 shifted by 20 bits is 268,435,456 bytes, 256 MiB.
  constexpr std::uintmax_t kMostBytes = 256u << 20;
  const fs::path folder = input.parent_path();
  Digest d;
  // A label for the layout of the kept entries. Changing it changes every key, so entries written
  // under the old label are no longer found.
  d.add("tolvane kicad-cli output 1");
  d.add(kicad.version_text);
  d.add(identity_of(kicad.cli));
  // For KiCad 10 `cli` is the wrapper script, which stays the same when the KiCad inside the
  // chroot is replaced. The program behind it therefore has to be part of the key too.
  if (!kicad.chroot.empty()) d.add(identity_of(kicad.chroot / "usr/bin/kicad-cli"));
  for (const std::string& a : args) d.add(a);
  // Only the name goes in, not the folder, and `args` does not yet hold the output path or the
  // input. That is what lets two copies of a project in different places share one key.
  d.add(input.filename().string());
  // KiCad's settings and library variables, as its programs find them.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("KICAD") ||
        entry.starts_with("KIPRJMOD="))
      env.emplace_back(entry);
  }
  // The order of the environment says nothing about the run, so it must not change the key.
  std::sort(env.begin(), env.end());
  for (const std::string& e : env) d.add(e);
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  const char* home = ::getenv("HOME");
  // The usual rule for the configuration folder: XDG_CONFIG_HOME when it is set and not empty,
  // else .config in the home folder, else /.config.
  const fs::path config = xdg && *xdg ? fs::path(xdg) : fs::path(home && *home ? home : "/") / ".config";
  // Of KiCad's settings, the library tables and the path variables: what
  // names the files it reads. The rest (window sizes, last-used folders) is
  // rewritten by every KiCad program the suites start, and decides nothing
  // of an export.
  std::error_code ec;
  const fs::path settings = config / "kicad" / (std::to_string(kicad.major) + ".0");
  for (const char* table : {"sym-lib-table", "fp-lib-table", "design-block-lib-table"}) {
    d.add(table);
    // The marker "(none)" keeps a missing table apart from one that is there but empty.
    d.add(fs::exists(settings / table, ec) ? read_file(settings / table) : std::string("(none)"));
  }
  if (fs::exists(settings / "kicad_common.json", ec)) {
    // Parsing with exceptions turned off gives a value that is no object when the file is broken,
    // so a damaged settings file adds "(none)" to the key instead of failing the test.
    const json common = json::parse(read_file(settings / "kicad_common.json"), nullptr, false);
    d.add(common.is_object() && common.contains("environment") ? common["environment"].dump() : std::string("(none)"));
  }
  // Every file of the folder, by its name inside it.
  std::vector<std::pair<std::string, fs::path>> files;
  std::uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    bytes += it->file_size(ec);
    // Checked while the folder is listed and before a single file is read, so an oversized folder
    // is given up early. The 400th regular file is still accepted, the 401st ends the search.
    if (files.size() >= kMostFiles || bytes > kMostBytes) return std::nullopt;
    files.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path());
  }
  // A listing that broke off would leave files out of the key, and a change in one of them would
  // go unseen. No key means that KiCad is simply run.
  if (ec) return std::nullopt;
  // A folder is listed in no fixed order. Sorting by the name inside the folder makes equal copies
  // give equal digests.
  std::sort(files.begin(), files.end());
  for (const auto& [name, path] : files) {
    const std::string text = read_file(path);
    // One sheet file that reaches outside is enough to give up the key, whether or not the input
    // uses that sheet. Its target could change without any file of this folder changing.
    if (path.extension() == ".kicad_sch" && !sheets_stay_inside(text)) return std::nullopt;
    d.add(name);
    d.add(text);
  }
  return d.hex();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text is found at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search goes on behind the text just put in, so a replacement that itself contains `from`
  // is not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// How a kept output names the places of the run that made it, so that the
// text given to a later copy of the folder names that copy's.
constexpr std::string_view kFolderMark = "\x01tolvane-kit-folder\x01";
// The control characters around the marks keep them from matching ordinary text in a report or
// netlist; XML 1.0 does not even allow this character.
constexpr std::string_view kScratchMark = "\x01tolvane-kit-scratch\x01";

}  // namespace

CliOutput cli_output(const Kicad& kicad, const std::vector<std::string>& args, const fs::path& input) {
  ScratchFolder scratch;
  // The name is the same on every run of one kind of input, for instance "output.kicad_sch.out".
  // Where KiCad repeats the path in its output, only the scratch folder differs between runs, and
  // that is what the marks replace.
  const fs::path out = scratch.path / ("output" + input.extension().string() + ".out");
  const fs::path folder = input.parent_path();
  const std::string folder_text = folder.string(), scratch_text = scratch.path.string();
  auto made_here = [&](std::string text) {
    replace_all(text, kFolderMark, folder_text);
    replace_all(text, kScratchMark, scratch_text);
    return text;
  };
  // The scratch folder has to go first. If the input lay directly in /tmp, replacing the folder
  // first would turn "/tmp/tvkit-ab12CD" into the folder mark followed by "/tvkit-ab12CD", and the
  // scratch path would no longer be found.
  auto as_kept = [&](std::string text) {
    replace_all(text, scratch_text, kScratchMark);
    replace_all(text, folder_text, kFolderMark);
    return text;
  };
  std::vector<std::string> all = args;
  all.insert(all.end(), {"-o", out.string(), input.string()});

  const char* root_env = ::getenv("TOLVANE_KICAD_OUTPUT_CACHE");
  std::optional<std::string> key;
  fs::path entry;
  // The folder's path is cut out of kept output and put back in, which needs a full path. With a
  // relative input, or with no cache folder named, KiCad is run as if there were no cache.
  if (root_env != nullptr && *root_env != '\0' && input.is_absolute()) {
    key = output_key(kicad, args, input);
    if (key) entry = fs::path(root_env) / *key;
  }
  std::error_code ec;
  // An entry is renamed into place whole: one that is there is complete.
  if (key && fs::is_directory(entry, ec)) {
    // Rebuilds the Run as if KiCad had just run. The exit code can be set to 0 because only runs
    // that succeeded are kept, and the command line is this call's own. The error output comes
    // back as well, since load_problem searches it for complaints that KiCad makes while exiting
    // with 0.
    CliOutput kept;
    kept.cached = true;
    kept.run.exit_code = 0;
    kept.run.command = kicad.cli.string();
    for (const auto& a : all) kept.run.command += " '" + a + "'";
    kept.run.out = made_here(read_file(entry / "stdout"));
    kept.run.err = made_here(read_file(entry / "stderr"));
    if (fs::exists(entry / "output", ec)) kept.text = made_here(read_file(entry / "output"));
    return kept;
  }
  CliOutput made;
  made.run = run_cli(kicad, all);
  // Read now, because the scratch folder goes away when this function returns. A command that
  // wrote no file leaves `text` unset, and the kept entry then has no "output" file either.
  if (fs::exists(out, ec)) made.text = read_file(out);
  // A failed or timed-out run is not kept, so the next call gives KiCad another chance.
  if (key && made.run.ok()) {
    // Staged beside the entries, then renamed: programs running side by side
    // see an entry whole or not at all, and the first one made stays.
    const fs::path staging = fs::path(root_env) / (".staging-" + std::to_string(::getpid()) + "-" +
                                                   scratch.path.filename().string());
    // The process id keeps programs apart and the scratch folder's name keeps calls within one
    // program apart. The staging folder sits in the cache folder itself, because a rename is a
    // single step only within one file system.
    fs::create_directories(staging, ec);
    if (!ec) {
      write_file(staging / "stdout", as_kept(made.run.out));
      write_file(staging / "stderr", as_kept(made.run.err));
      if (made.text) write_file(staging / "output", as_kept(*made.text));
      // Renaming onto a folder that already holds files fails. If another program made the same
      // entry in the meantime, its entry stays and this one's staging folder is removed; the
      // caller still gets the output just made.
      fs::rename(staging, entry, ec);
      if (ec) platform::remove_tree(staging, ec);
    }
  }
  return made;
}

// ---- demos ----

fs::path copy_demo(const Kicad& kicad, std::string_view name, const fs::path& into) {
  const fs::path from = kicad.demos() / std::string(name);
  // A demo that is not there throws and so fails the case with its path, rather than leaving it to
  // run on an empty folder.
  if (!fs::is_directory(from)) throw std::runtime_error("no KiCad demo " + from.string());
  const fs::path to = into / std::string(name);
  fs::create_directories(into);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Debian installs the demos read-only; a copy is for editing.
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    std::error_code ec;
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
  }
  std::error_code ec;
  // The walk above visits what is inside `to` but not `to` itself, and without write permission on
  // the folder no file could be created or renamed in it.
  fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, ec);
  return to;
}

std::vector<std::string> demo_projects(const Kicad& kicad) {
  std::vector<std::string> out;
  std::error_code ec;
  // Looks only at the folders directly below the demos; every_demo_project goes all the way down.
  // If the demos cannot be listed, both give an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(kicad.demos(), ec)) {
    if (!e.is_directory()) continue;
    if (root_schematic(e.path())) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> every_demo_project(const Kicad& kicad) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kicad.demos(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory() && root_schematic(it->path()))
      out.push_back(it->path().lexically_relative(kicad.demos()).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// Takes the first project file, in name order, that has a sibling with this extension. With
// a.kicad_pro standing alone and b.kicad_pro beside b.kicad_sch, asking for the schematic gives
// b.kicad_sch. The sort makes the choice the same on every machine, as a folder is listed in no
// fixed order.
std::optional<fs::path> project_sibling(const fs::path& folder, const std::string& ext) {
  std::vector<fs::path> pros;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".kicad_pro") pros.push_back(e.path());
  std::sort(pros.begin(), pros.end());
  for (const auto& pro : pros) {
    fs::path p = pro;
    p.replace_extension(ext);
    if (fs::exists(p)) return p;
  }
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> root_schematic(const fs::path& folder) { return project_sibling(folder, ".kicad_sch"); }
std::optional<fs::path> board_file(const fs::path& folder) { return project_sibling(folder, ".kicad_pcb"); }

std::vector<fs::path> schematic_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.path().extension() == ".kicad_sch") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> upgrade_project(const Kicad& kicad, const fs::path& folder) {
  if (kicad.major < 10)
    return std::unexpected("kicad-cli " + kicad.version_text + " has no `sch upgrade` or `pcb upgrade` (KiCad 10 has)");
  // Stops at the first file KiCad refuses. The sheets before it stay upgraded, so after an error
  // the folder holds a mix of formats and a case should start again from a new copy.
  for (const auto& sheet : schematic_files(folder)) {
    Run r = run_cli(kicad, {"sch", "upgrade", "--force", sheet.string()});
    if (!r.ok()) return std::unexpected(r.describe());
  }
  // The boards are collected before any of them is upgraded, so that KiCad's writing does not
  // disturb the walk through the folder.
  std::vector<fs::path> boards;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.path().extension() == ".kicad_pcb") boards.push_back(e.path());
  std::sort(boards.begin(), boards.end());
  for (const auto& board : boards) {
    Run r = run_cli(kicad, {"pcb", "upgrade", "--force", board.string()});
    if (!r.ok()) return std::unexpected(r.describe());
  }
  return {};
}

// ---- netlists ----

std::map<std::string, std::string> Netlist::pin_net() const {
  // Pin 8 of U1 has the key "U1.8". If a pin is listed more than once, the net that comes last
  // wins.
  std::map<std::string, std::string> out;
  for (const auto& n : nets)
    for (const auto& node : n.nodes) out[node.ref + "." + node.pin] = n.name;
  return out;
}

// Gives the first component with that reference, or null. The pointer reaches into `components`,
// so it holds only while this Netlist lives and the list is not changed.
const NetlistComponent* Netlist::component(std::string_view ref) const {
  for (const auto& c : components)
    if (c.ref == ref) return &c;
  return nullptr;
}

// Only broken XML and a missing export element are errors. pugixml gives an empty node for a child
// that is not there, and empty text for its attributes, so a missing part of the netlist simply
// leaves its field or list empty.
std::expected<Netlist, std::string> parse_netlist_xml(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return std::unexpected(std::string("netlist XML: ") + parsed.description());
  pugi::xml_node root = doc.child("export");
  if (!root) return std::unexpected(std::string("netlist XML has no <export>"));
  Netlist n;
  for (pugi::xml_node sheet : root.child("design").children("sheet"))
    n.sheets.push_back({sheet.attribute("name").as_string(), sheet.attribute("tstamps").as_string(),
                        sheet.child("title_block").child_value("source")});
  for (pugi::xml_node c : root.child("components").children("comp")) {
    NetlistComponent comp;
    comp.ref = c.attribute("ref").as_string();
    comp.value = c.child_value("value");
    comp.footprint = c.child_value("footprint");
    comp.lib = c.child("libsource").attribute("lib").as_string();
    comp.part = c.child("libsource").attribute("part").as_string();
    comp.sheet_path = c.child("sheetpath").attribute("names").as_string();
    comp.sheet_tstamps = c.child("sheetpath").attribute("tstamps").as_string();
    {
      // One element holds the ids of all units of the component, separated by white space; reading
      // word by word gives one entry per unit.
      std::istringstream uuids(c.child_value("tstamps"));
      for (std::string u; uuids >> u;) comp.tstamps.push_back(u);
    }
    for (pugi::xml_node f : c.child("fields").children("field"))
      comp.fields[f.attribute("name").as_string()] = f.child_value();
    n.components.push_back(std::move(comp));
  }
  for (pugi::xml_node e : root.child("nets").children("net")) {
    NetlistNet net;
    net.code = e.attribute("code").as_string();
    net.name = e.attribute("name").as_string();
    for (pugi::xml_node node : e.children("node"))
      net.nodes.push_back({node.attribute("ref").as_string(), node.attribute("pin").as_string(),
                           node.attribute("pinfunction").as_string(), node.attribute("pintype").as_string()});
    n.nets.push_back(std::move(net));
  }
  return n;
}

std::expected<std::string, std::string> netlist_text(const Kicad& kicad, const fs::path& schematic,
                                                     std::string_view format) {
  CliOutput made = cli_output(kicad, {"sch", "export", "netlist", "--format", std::string(format)}, schematic);
  // A run that exits with 0 but leaves no file is an error as well, because there is nothing to
  // parse.
  if (!made.run.ok() || !made.text) return std::unexpected(made.run.describe());
  return std::move(*made.text);
}

std::expected<Netlist, std::string> netlist(const Kicad& kicad, const fs::path& schematic) {
  auto text = netlist_text(kicad, schematic, "kicadxml");
  if (!text) return std::unexpected(text.error());
  return parse_netlist_xml(*text);
}

// KiCad's own netlist format, read by a small s-expression reader of the
// kit's own (never tolvane's parser): lists, quoted strings with KiCad's
// backslash escapes, and bare atoms.
namespace {

// A node is either a list, with its parts in `items`, or an atom, with its text in `atom`. Quoted
// and bare text look the same once read.
struct Sx {
  bool list = false;
  std::string atom;
  std::vector<Sx> items;
  // The first word of a list, such as "net" for (net (code "1")). It is empty for an atom, an
  // empty list and a list that begins with another list, so callers can compare it without checks.
  // The view points into this node and must not outlive it.
  std::string_view head() const { return list && !items.empty() && !items[0].list ? std::string_view(items[0].atom) : std::string_view(); }
  const Sx* child(std::string_view name) const {
    for (const Sx& i : items)
      if (i.head() == name) return &i;
    return nullptr;
  }
  // The text of (name "text"); empty when missing.
  std::string value(std::string_view name) const {
    // For (ref "R1") the items are "ref" and "R1", and the second is the answer. A list in that
    // place gives empty text too.
    const Sx* c = child(name);
    return c && c->items.size() > 1 && !c->items[1].list ? c->items[1].atom : std::string();
  }
};

std::expected<Sx, std::string> parse_sx(std::string_view text) {
  std::vector<Sx> stack(1);
  stack[0].list = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '(') {
      stack.emplace_back().list = true;
      ++i;
    } else if (c == ')') {
      // The bottom entry is not a list of the text, so a closing bracket that would take it away
      // has no opening one.
      if (stack.size() < 2) return std::unexpected(std::string("netlist: a ')' closes nothing"));
      // The finished list is moved out before its place on the stack is removed, and only then
      // becomes the last item of the list around it.
      Sx done = std::move(stack.back());
      stack.pop_back();
      stack.back().items.push_back(std::move(done));
      ++i;
    } else if (c == '"') {
      Sx atom;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
          atom.atom.push_back(text[i] == 'n' ? '\n' : text[i] == 't' ? '\t' : text[i]);
        } else {
          atom.atom.push_back(text[i]);
        }
      }
      // The loop ended at the end of the text and not at a quote.
      if (i >= text.size()) return std::unexpected(std::string("netlist: a string is not closed"));
      ++i;
      stack.back().items.push_back(std::move(atom));
    } else {
      Sx atom;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r' &&
             text[i] != '(' && text[i] != ')')
        atom.atom.push_back(text[i++]);
      stack.back().items.push_back(std::move(atom));
    }
  }
  // Exactly one list may remain. A list left open leaves more than one entry on the stack, empty
  // text leaves no item, and a second list after the first leaves two; a lone atom is not a list.
  if (stack.size() != 1 || stack[0].items.size() != 1 || !stack[0].items[0].list)
    return std::unexpected(std::string("netlist: not one closed list"));
  return std::move(stack[0].items[0]);
}

}  // namespace

// Fills the same fields as parse_netlist_xml, so a case can compare the two. A missing section
// leaves its list empty; only text that cannot be read, or whose first word is not "export", is an
// error.
std::expected<Netlist, std::string> parse_kicadsexpr_netlist(std::string_view text) {
  auto parsed = parse_sx(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Sx& root = *parsed;
  if (root.head() != "export") return std::unexpected(std::string("netlist has no (export)"));
  Netlist n;
  if (const Sx* design = root.child("design"))
    for (const Sx& sheet : design->items)
      if (sheet.head() == "sheet") {
        const Sx* title = sheet.child("title_block");
        n.sheets.push_back({sheet.value("name"), sheet.value("tstamps"), title ? title->value("source") : std::string()});
      }
  if (const Sx* components = root.child("components"))
    for (const Sx& c : components->items) {
      if (c.head() != "comp") continue;
      NetlistComponent comp;
      comp.ref = c.value("ref");
      comp.value = c.value("value");
      comp.footprint = c.value("footprint");
      if (const Sx* lib = c.child("libsource")) {
        comp.lib = lib->value("lib");
        comp.part = lib->value("part");
      }
      if (const Sx* path = c.child("sheetpath")) {
        comp.sheet_path = path->value("names");
        comp.sheet_tstamps = path->value("tstamps");
      }
      // Item 0 is the word "tstamps" itself. The ids may come as one string each or several in one
      // string, so every item is split at white space.
      if (const Sx* uuids = c.child("tstamps"))
        for (std::size_t k = 1; k < uuids->items.size(); ++k) {
          std::istringstream words(uuids->items[k].atom);
          for (std::string u; words >> u;) comp.tstamps.push_back(u);
        }
      // A field reads (field (name "X") "text"): item 1 is the name and item 2 the text. A field
      // without text is kept with an empty value, so a case can tell it from a field that is
      // missing.
      if (const Sx* fields = c.child("fields"))
        for (const Sx& f : fields->items)
          if (f.head() == "field")
            comp.fields[f.value("name")] = f.items.size() > 2 && !f.items[2].list ? f.items[2].atom : std::string();
      n.components.push_back(std::move(comp));
    }
  if (const Sx* nets = root.child("nets"))
    for (const Sx& e : nets->items) {
      if (e.head() != "net") continue;
      NetlistNet net;
      net.code = e.value("code");
      net.name = e.value("name");
      for (const Sx& node : e.items)
        if (node.head() == "node")
          net.nodes.push_back({node.value("ref"), node.value("pin"), node.value("pinfunction"), node.value("pintype")});
      n.nets.push_back(std::move(net));
    }
  return n;
}

std::expected<Netlist, std::string> kicadsexpr_netlist(const Kicad& kicad, const fs::path& schematic) {
  auto text = netlist_text(kicad, schematic, "kicadsexpr");
  if (!text) return std::unexpected(text.error());
  return parse_kicadsexpr_netlist(*text);
}

// ---- loading ----

std::optional<std::string> load_problem(const Kicad& kicad, const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return "no file " + file.string();
  const std::string ext = file.extension().string();
  const std::string name = file.filename().string();
  ScratchFolder scratch;
  // KiCad reads a project's library table when it loads its schematic and
  // says on its error output when it cannot, whatever it exits with.
  constexpr std::string_view kTableRefused = "Error loading the symbol library table";
  if (ext == ".kicad_sch") {
    const Run r = cli_output(kicad, {"sch", "export", "netlist"}, file).run;
    if (!r.ok()) return r.describe();
    if (r.err.find(kTableRefused) != std::string::npos || r.out.find(kTableRefused) != std::string::npos)
      return r.describe();
    return std::nullopt;
  }
  // These tables have no file extension and are told by their whole name.
  if (name == "sym-lib-table" || name == "fp-lib-table") {
    // The table as the project table of an empty project, whose schematic
    // KiCad then loads. No kicad-cli command reads a footprint table; both
    // kinds share KiCad's one table grammar (LIB_TABLE), so a footprint table
    // is judged under the symbol table's root name.
    std::string text = read_file(file);
    if (name == "fp-lib-table") {
      const std::size_t root = text.find("(fp_lib_table");
      if (root == std::string::npos) return std::string("no (fp_lib_table root");
      // 13 is the length of "(fp_lib_table". Only the root word changes; the rows below it stay as
      // they are.
      text.replace(root, 13, "(sym_lib_table");
    }
    // The three files make up one project: the table is found as the project's table because a
    // .kicad_pro lies beside the schematic. All of them are in the folder that output_key digests,
    // so a changed table is always judged anew.
    write_file(scratch.path / "sym-lib-table", text);
    write_file(scratch.path / "table.kicad_pro", "{}\n");
    write_file(scratch.path / "table.kicad_sch",
               "(kicad_sch (version 20231120) (generator \"eeschema\") (paper \"A4\") (lib_symbols))\n");
    const Run r = cli_output(kicad, {"sch", "export", "netlist"}, scratch.path / "table.kicad_sch").run;
    if (!r.ok()) return r.describe();
    if (r.err.find(kTableRefused) != std::string::npos || r.out.find(kTableRefused) != std::string::npos)
      return r.describe();
    return std::nullopt;
  }
  if (ext == ".kicad_sym") {
    Run r = run_cli(kicad, {"sym", "export", "svg", "-o", scratch.path.string(), file.string()});
    if (!r.ok()) return r.describe();
    // KiCad says so on its output when it cannot read the library, whatever it exits with.
    if (r.out.find("Unable to load") != std::string::npos || r.err.find("Unable to load") != std::string::npos)
      return r.describe();
    return std::nullopt;
  }
  if (ext == ".kicad_mod") {
    // fp export svg reads a whole .pretty folder: give it one of its own
    // holding only this footprint, so the others cannot decide.
    const fs::path lib = scratch.path / "one.pretty";
    fs::create_directories(lib);
    // The file keeps its name, because the footprint is asked for below by the name of its file.
    fs::copy_file(file, lib / file.filename());
    const fs::path out = scratch.path / "svg";
    fs::create_directories(out);
    Run r = run_cli(kicad, {"fp", "export", "svg", "--footprint", file.stem().string(), "-o", out.string(),
                            lib.string()});
    if (!r.ok()) return r.describe();
    bool wrote = false;
    for (const auto& e : fs::directory_iterator(out, ec))
      if (e.path().extension() == ".svg") wrote = true;
    // The exit code alone does not show that this footprint was drawn, so an SVG has to be there
    // as well.
    if (!wrote) return r.describe() + " (no SVG written)";
    return std::nullopt;
  }
  if (ext == ".kicad_pcb") {
    // A Python script that calls sys.exit with a text prints it on the error output and exits with
    // 1, so a refused board comes back through describe() with its reason.
    Run r = run_python(kicad,
                       "import sys, pcbnew\n"
                       "b = pcbnew.LoadBoard(sys.argv[1])\n"
                       "if b is None: sys.exit('LoadBoard gave None')\n"
                       "print(len(b.GetFootprints()))\n",
                       {file.string()});
    if (!r.ok()) return r.describe();
    return std::nullopt;
  }
  if (ext == ".kicad_pro") {
    try {
      json parsed = json::parse(read_file(file));
      if (!parsed.is_object()) return std::string("project file is not a JSON object");
    } catch (const std::exception& e) {
      return std::string("project file is not JSON: ") + e.what();
    }
    // Checks the schematic and the board that share the project's name through this same function.
    // A sibling that is missing is no problem: a project file on its own only has to be a JSON
    // object.
    for (const char* sibling : {".kicad_sch", ".kicad_pcb"}) {
      fs::path p = file;
      p.replace_extension(sibling);
      if (fs::exists(p, ec))
        if (auto problem = load_problem(kicad, p)) return problem;
    }
    return std::nullopt;
  }
  if (ext == ".kicad_dru") {
    // KiCad's DRC engine reads the rules beside a board of that project name
    // and refuses (WriteDRCReport gives False, saying why) rules it cannot
    // parse. KiCad 10's Python module asserts in WriteDRCReport outside the
    // editor, and its kicad-cli says nothing of bad rules; the rule language
    // is the same `(version 1)` in both, so KiCad 9's engine judges there.
    if (kicad.major >= 10) {
      // Goes one level deep at most, because the KiCad found here has major 9 and so does not
      // enter this branch again.
      if (const Kicad* nine = find(Version::kicad9)) return load_problem(*nine, file);
      return std::string("KiCad 10 cannot check a .kicad_dru outside its editor, and KiCad 9 is not installed");
    }
    // The board, the project and the rules share the name "rules", since the DRC engine finds the
    // rules by the name of the board's project.
    const fs::path board = scratch.path / "rules.kicad_pcb";
    write_file(board, "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n");
    write_file(scratch.path / "rules.kicad_pro", "{}\n");
    fs::copy_file(file, scratch.path / "rules.kicad_dru");
    Run r = run_python(kicad,
                       "import sys, pcbnew\n"
                       "b = pcbnew.LoadBoard(sys.argv[1])\n"
                       "if not pcbnew.WriteDRCReport(b, sys.argv[2], pcbnew.EDA_UNITS_MM, False):\n"
                       "    sys.exit('DRC rules refused')\n",
                       {board.string(), (scratch.path / "drc.rpt").string()});
    if (!r.ok()) return r.describe();
    return std::nullopt;
  }
  // An unknown kind of file counts as a problem, so a case cannot pass because nothing was
  // checked.
  return "no KiCad loader for " + ext + " files in the test kit";
}

// ---- reports ----

namespace {
// Through the kept outputs: the cases check the same unedited copy of a demo
// again and again (before each edit, after each refusal).
std::expected<json, std::string> report(const Kicad& kicad, std::vector<std::string> args, const fs::path& file) {
  args.push_back("--format");
  args.push_back("json");
  const CliOutput made = cli_output(kicad, args, file);
  // Asks whether a report was written, not whether the run succeeded: with an extra argument that
  // makes KiCad exit with an error code on violations, the report is still the answer. Such a run
  // is not kept by cli_output, though, and is made anew each time.
  if (!made.text) return std::unexpected(made.run.describe());
  try {
    return json::parse(*made.text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("report is not JSON: ") + e.what());
  }
}
}  // namespace

std::expected<json, std::string> erc_report(const Kicad& kicad, const fs::path& schematic,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> args{"sch", "erc"};
  args.insert(args.end(), extra.begin(), extra.end());
  return report(kicad, args, schematic);
}

std::expected<json, std::string> drc_report(const Kicad& kicad, const fs::path& board,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> args{"pcb", "drc"};
  args.insert(args.end(), extra.begin(), extra.end());
  return report(kicad, args, board);
}

std::map<std::string, int> report_counts(const json& report) {
  std::map<std::string, int> counts;
  // An entry without a severity is counted under "?", so none is lost, and anything that is not a
  // list is passed over.
  auto add = [&](const json& list) {
    if (!list.is_array()) return;
    for (const auto& v : list) counts[v.value("severity", std::string("?"))]++;
  };
  // An ERC report keeps its violations inside each sheet, a DRC report in lists at the top; both
  // shapes are read and added up. Two sheets, one with an error and the other with two errors and
  // a warning, give error 3 and warning 1.
  if (report.contains("sheets"))
    for (const auto& sheet : report["sheets"]) add(sheet.value("violations", json::array()));
  for (const char* key : {"violations", "unconnected_items", "schematic_parity"})
    if (report.contains(key)) add(report[key]);
  return counts;
}

int erc_violations_of(const json& report, std::string_view type) {
  int count = 0;
  // A report without sheets, or a sheet without violations, counts as zero instead of throwing.
  for (const json& sheet : report.value("sheets", json::array()))
    for (const json& v : sheet.value("violations", json::array()))
      if (v.value("type", "") == type) ++count;
  return count;
}

// ---- boards ----

std::expected<json, std::string> board_query(const Kicad& kicad, const fs::path& board, std::string_view body) {
  std::string script =
      "import sys, json, pcbnew\n"
      "board = pcbnew.LoadBoard(sys.argv[1])\n"
      "out = {}\n";
  std::istringstream lines{std::string(body)};
  for (std::string line; std::getline(lines, line);) script += line + "\n";
  // The module and the body may print text of their own, so the answer is set off by a marker.
  // What `body` puts into `out` has to be something json.dumps can write.
  script += "sys.stdout.write('\\n@@json@@' + json.dumps(out))\n";
  Run r = run_python(kicad, script, {board.string()});
  if (!r.ok()) return std::unexpected(r.describe());
  // The last marker counts, since the script writes its answer at the very end; the answer starts
  // 8 characters on, the length of the marker.
  auto at = r.out.rfind("@@json@@");
  if (at == std::string::npos) return std::unexpected("no answer from the board query: " + r.describe());
  try {
    return json::parse(r.out.substr(at + 8));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("board query answer is not JSON: ") + e.what());
  }
}

std::expected<std::vector<BoardFootprint>, std::string> board_footprints(const Kicad& kicad, const fs::path& board) {
  // KiCad holds positions as whole nanometres, and ToMM makes millimetres of them: 25400000
  // becomes 25.4. The keys used here are the ones the loop below reads back, so both change
  // together.
  auto answer = board_query(kicad, board,
                            "fps = []\n"
                            "for f in board.GetFootprints():\n"
                            "    p = f.GetPosition()\n"
                            "    fps.append({'ref': f.GetReference(), 'value': f.GetValue(),\n"
                            "        'fpid': f.GetFPIDAsString(), 'layer': board.GetLayerName(f.GetLayer()),\n"
                            "        'x': pcbnew.ToMM(p.x), 'y': pcbnew.ToMM(p.y),\n"
                            "        'angle': f.GetOrientation().AsDegrees(), 'uuid': f.m_Uuid.AsString()})\n"
                            "out['footprints'] = fps\n");
  if (!answer) return std::unexpected(answer.error());
  std::vector<BoardFootprint> out;
  for (const auto& f : (*answer)["footprints"]) {
    BoardFootprint b;
    b.ref = f["ref"];
    b.value = f["value"];
    b.fpid = f["fpid"];
    b.layer = f["layer"];
    b.x_mm = f["x"];
    b.y_mm = f["y"];
    b.angle_deg = f["angle"];
    b.uuid = f["uuid"];
    out.push_back(std::move(b));
  }
  return out;
}

// ---- the live editor ----

void prepare_home(const Kicad& kicad, const fs::path& home) {
  // This path has to fit the XDG_CONFIG_HOME that LiveEditor::start sets, the .config folder of
  // the same home; otherwise KiCad would not see these settings. KiCad 9 reads its own from "9.0".
  const fs::path settings = home / ".config" / "kicad" / (std::to_string(kicad.major) + ".0");
  fs::create_directories(settings);
  json common = {{"api", {{"enable_server", true}, {"interpreter_path", ""}}}};
  if (kicad.major >= 10) {
    // KiCad 10 opens a setup wizard on first run, and the board waits for it.
    common["system"] = {{"first_run_shown", true}};
    common["do_not_show_again"] = {{"update_check_prompt", true},       {"data_collection_prompt", true},
                                   {"migrate_wrl_prompt", true},        {"scaled_3d_models_warning", true},
                                   {"env_var_overwrite_warning", true}, {"zone_fill_warning", true}};
  }
  write_file(settings / "kicad_common.json", common.dump(2) + "\n");
  // The global footprint table is there but empty: the PCB editor reads
  // every library of that table before it opens the board (KiCad 10 in
  // threads beside it, minutes for the stock table on a busy machine), and
  // the boards carry their own footprints. Without the file a first-run
  // dialog waits.
  write_file(settings / "fp-lib-table", "(fp_lib_table\n  (version 7)\n)\n");
  std::error_code ec;
  fs::copy_file(kicad.templates() / "sym-lib-table", settings / "sym-lib-table", fs::copy_options::overwrite_existing,
                ec);
  // A KiCad without the template table still gets a table, only an empty one.
  if (ec) write_file(settings / "sym-lib-table", "(sym_lib_table)\n");
  if (kicad.major >= 10) write_file(settings / "design-block-lib-table", "(design_block_lib_table)\n");
}

std::expected<std::unique_ptr<LiveEditor>, std::string> LiveEditor::start(const Kicad& kicad, const fs::path& board,
                                                                         ReadyProbe ready,
                                                                         std::chrono::seconds limit) {
  return start(kicad, board, ready, limit, Options{});
}

namespace {
// The socket a second KiCad opens beside a first: "api-<pid>.sock".
std::optional<fs::path> pid_socket_in(const fs::path& folder) {
  std::error_code ec;
  // The folder does not exist until KiCad makes it. The listing then fails quietly and gives none,
  // and the caller asks again.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("api-") && name.ends_with(".sock")) return it->path();
  }
  return std::nullopt;
}
}  // namespace

std::expected<std::unique_ptr<LiveEditor>, std::string> LiveEditor::start(const Kicad& kicad, const fs::path& board,
                                                                         ReadyProbe ready, std::chrono::seconds limit,
                                                                         const Options& options) {
  // The constructor is private, so make_unique cannot be used. From here on every early return
  // destroys `ed`, and its destructor ends whatever has been started so far and removes the
  // folder.
  std::unique_ptr<LiveEditor> ed(new LiveEditor());
  ed->root_ = make_folder("tvke");
  ed->board_ = board;
  ed->log_ = ed->root_ / "kicad.log";
  if (options.beside != nullptr) {
    // Home and TMPDIR are only borrowed here: they lie in the first editor's folder and go away
    // with it. The second editor should therefore be ended before the first.
    ed->home_ = options.beside->home_;
    ed->tmpdir_ = options.beside->tmpdir_;
  } else {
    ed->home_ = ed->root_ / "home";
    ed->tmpdir_ = ed->root_ / "tmp";
    fs::create_directories(ed->tmpdir_);
    prepare_home(kicad, ed->home_);
  }
  ed->socket_ = ed->tmpdir_ / "kicad" / "api.sock";

  // A display of its own: the first free number from a random start, so
  // several suites (and several checkouts) can run at once.
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(
                       std::chrono::steady_clock::now().time_since_epoch().count()));
  // Gives a number from 200 to 899; with 40 attempts counted up from there, 938 is the highest
  // display tried.
  int base = 200 + static_cast<int>(rng() % 700);
  for (int attempt = 0; attempt < 40 && ed->display_ < 0 && options.display.empty(); ++attempt) {
    int n = base + attempt;
    std::error_code ec;
    // Either file shows that the number is taken, be it by a running X server or by what one left
    // behind.
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec) ||
        fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec))
      continue;
    long pid = spawn("/usr/bin/Xvfb", {":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0", "1600x1200x24"},
                     {}, ed->root_ / "xvfb.log");
    if (pid == 0) return std::unexpected(std::string("cannot start Xvfb"));
    // Waits up to five seconds, 100 times 50 ms, for the display's socket, and stops at once when
    // Xvfb has ended.
    for (int i = 0; i < 100; ++i) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec)) break;
      if (!alive(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Both tests are needed. If another program took the same number in between, the socket is
    // there but belongs to its server, while this Xvfb has given up and ended.
    if (alive(pid) && fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec)) {
      ed->display_ = n;
      ed->display_pid_ = pid;
    } else {
      end_process(pid);
    }
  }
  if (ed->display_ < 0 && options.display.empty()) return std::unexpected(std::string("no free X display for Xvfb"));

  // TMPDIR decides where KiCad opens its socket. XDG_CONFIG_HOME is set although HOME is, because
  // a value inherited from the caller would win over HOME and lead KiCad to that user's own
  // settings. NO_AT_BRIDGE keeps GTK from looking for an accessibility bus.
  std::map<std::string, std::string> env{{"HOME", ed->home_.string()},
                                         {"TMPDIR", ed->tmpdir_.string()},
                                         {"DISPLAY", options.display.empty() ? ":" + std::to_string(ed->display_)
                                                                             : options.display},
                                         {"XDG_CONFIG_HOME", (ed->home_ / ".config").string()},
                                         {"NO_AT_BRIDGE", "1"}};
  for (const auto& [k, v] : kicad.library_env()) env[k] = v;
  const fs::path program =
      options.program == Options::Program::project_manager ? kicad.project_manager : kicad.pcbnew;
  ed->editor_pid_ = spawn(program, {board.string()}, env, ed->log_);
  if (ed->editor_pid_ == 0) return std::unexpected("cannot start " + program.string());

  // One deadline covers both waits below, so a slow start leaves less time for the board to open.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  auto socket_open = [&] {
    if (options.beside == nullptr) return fs::exists(ed->socket_, ec);
    // A second KiCad's socket carries a process id that is not known beforehand, so socket_ is set
    // to the real path once the file shows up. address() gives the right answer only from then on.
    auto found = pid_socket_in(ed->socket_.parent_path());
    if (found) ed->socket_ = *found;
    return found.has_value();
  };
  while (!socket_open()) {
    if (!ed->running()) return std::unexpected("the PCB editor ended before it opened its API socket: " + ed->log_tail());
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("no API socket at " + ed->socket_path().string() + " in time: " + ed->log_tail());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ready != nullptr) {
    while (!ready(ed->address(), board)) {
      if (!ed->running()) return std::unexpected("the PCB editor ended before the board was open: " + ed->log_tail());
      if (std::chrono::steady_clock::now() > deadline)
        return std::unexpected("the board did not open in the PCB editor in time: " + ed->log_tail());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  return ed;
}

LiveEditor::~LiveEditor() {
  // The order matters: the editor draws on the display and writes its log into root_, so it goes
  // first, the display next and the folder last. When the caller gave a display, display_pid_ is
  // still 0 and that display is left running.
  end_process(editor_pid_);
  end_process(display_pid_);
  std::error_code ec;
  platform::remove_tree(root_, ec);
}

std::string LiveEditor::address() const { return "ipc://" + socket_path().string(); }
fs::path LiveEditor::socket_path() const { return socket_; }
bool LiveEditor::running() const { return alive(editor_pid_); }

std::string LiveEditor::log_tail(std::size_t bytes) const {
  std::string text = read_file(log_);
  // The cut counts bytes from the end, where the reason for a failure usually stands; the mark in
  // front shows that something was left out.
  if (text.size() > bytes) text = "…" + text.substr(text.size() - bytes);
  return text;
}

namespace {
struct SuiteEditorSlot {
  fs::path folder;
  SuiteEditor editor;
  SuiteEditorSlot() = default;
  SuiteEditorSlot(const SuiteEditorSlot&) = delete;
  SuiteEditorSlot& operator=(const SuiteEditorSlot&) = delete;
  ~SuiteEditorSlot() {
    // The editor has the board in `folder` open, so it has to end before the folder goes. Members
    // are destroyed only after this body has run, which would be too late.
    editor.editor.reset();
    std::error_code ec;
    if (!folder.empty()) platform::remove_tree(folder, ec);
  }
};
}  // namespace

SuiteEditor& suite_editor(const Kicad& kicad, std::string_view demo, LiveEditor::ReadyProbe ready) {
  // The map is destroyed as the program ends, and that ends the editors. Entries of a std::map
  // stay where they are when others are added, so the references given out earlier remain good.
  static std::map<std::pair<Version, std::string>, SuiteEditorSlot> slots;
  // The slot is built in place because it cannot be copied. A start that failed keeps its slot
  // too: later cases get the same `why` at once instead of each waiting for another start.
  auto [it, fresh] = slots.try_emplace({kicad.version, std::string(demo)});
  SuiteEditorSlot& slot = it->second;
  if (fresh) {
    slot.folder = make_folder("tvks");
    if (auto board = board_file(copy_demo(kicad, demo, slot.folder))) {
      slot.editor.board = *board;
      auto started = LiveEditor::start(kicad, *board, ready);
      if (started) slot.editor.editor = std::move(*started);
      else slot.editor.why = started.error();
    } else {
      slot.editor.why = "the demo " + std::string(demo) + " has no board";
    }
  }
  return slot.editor;
}

}  // namespace tolvane::test::kicad
