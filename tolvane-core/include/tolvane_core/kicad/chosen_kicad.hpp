// The KiCad tolvane serves: the one the `kicad_cli` setting names, else the
// first one the installation search finds. A user moving a project between
// two KiCad releases keeps both installed, each with its own settings folder,
// library tables and stock libraries; every choice that depends on the
// release (library tables, stock symbols and footprints, the format of new
// files, net naming) asks this one answer, so none of them follows whatever
// `kicad-cli` happens to be on PATH.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/kicad/kicad_install.hpp"

namespace tolvane::core {

struct ChosenKicad {
  // The kicad-cli program: the setting resolved (`locate_kicad_cli`); none
  // when it names nothing that exists.
  std::optional<std::filesystem::path> program;
  // Its release, as `kicad-cli version` prints it ("10.0.7") and its major;
  // none when the program is missing or printed no version.
  std::optional<int> major;
  std::string version_text;
  // The installation the program belongs to: the folder above its `bin`
  // folder; none when the program does not sit in a `bin` folder.
  std::optional<std::filesystem::path> install_root;
  // The `kicad_share_dir` setting, when given: that KiCad's share folder as
  // this machine sees it, for a KiCad whose share folder is not beside its
  // program (a wrapper for a KiCad in a container or chroot, a custom prefix).
  std::optional<std::filesystem::path> share_setting;
  // The release the setting's folder belongs to, as its own files tell
  // (`share_folder_major`); none when they cannot tell, or no setting.
  std::optional<int> share_major;
  // Its stock library root, when it exists: the setting's folder, else its
  // installation's `<root>/share/kicad`; its symbols, footprints, 3D models
  // and template tables. Never another release's: none when neither is there.
  std::vector<std::filesystem::path> stock_roots;

  // The setting names the share folder of another release than the program's
  // (a development build's, 9.99, being that of the release it leads to): its
  // symbols hold the names the chosen KiCad knows, drawn as another release
  // draws them, so it is not taken.
  bool share_of_another_release() const;
};

// The major release a KiCad share folder belongs to, as its files tell: the
// variables its default library tables (`template/sym-lib-table`,
// `template/fp-lib-table`) begin their uris with, `${KICAD9_SYMBOL_DIR}` or
// `${KICAD10_FOOTPRINT_DIR}`, as each release writes them with its own.
// None when the tables are not there or name no release, or more than one.
std::optional<int> share_folder_major(const std::filesystem::path& share);

// What `kicad-cli version` prints, read from a program: its major and its
// text. Injected so that unit tests start nothing.
struct KicadRelease {
  int major = 0;
  std::string text;
};
using KicadReleaseReader = std::function<std::optional<KicadRelease>(const std::filesystem::path& program)>;

// Resolves a `kicad_cli` setting: an absolute path when it names a file (a
// missing one chooses nothing, not another KiCad), else the program
// `locate_kicad_cli` gives for it with these roots; then its release by the
// reader, its installation and its stock library root (the `kicad_share_dir`
// setting's folder when one is given and is not another release's, else its
// installation's).
ChosenKicad resolve_chosen_kicad(std::string_view kicad_cli, const KicadInstallRoots& roots,
                                 const KicadReleaseReader& read_release,
                                 const std::optional<std::filesystem::path>& share_setting = std::nullopt);

// The KiCad a `kicad_cli` setting chooses on this machine, with the share
// folder setting `choose_kicad` was given (the kicad-cli runner reads a
// program's release once and remembers it).
ChosenKicad kicad_chosen_by(std::string_view kicad_cli);

// Start-up names the configured `kicad_cli` (and `kicad_share_dir`) once,
// before serving; until then (and in programs that never configure it) the
// default setting, the bare name `kicad-cli`, is taken.
void choose_kicad(std::string kicad_cli, std::optional<std::filesystem::path> share_dir = std::nullopt);

// The KiCad this process serves: `kicad_chosen_by` the chosen setting
// (resolved once per setting), or the one a test stood in.
ChosenKicad chosen_kicad();
// Stands in a chosen KiCad for every later call (none: the machine's again).
void set_chosen_kicad_for_testing(std::optional<ChosenKicad> kicad);

// The chosen KiCad's major release; none when no KiCad is found or it printed
// no version. Everything that follows KiCad's rules per release asks this.
std::optional<int> chosen_kicad_major();
// Stands in a chosen major (a major, or none found) over the chosen KiCad's.
void set_chosen_kicad_major_for_testing(std::optional<int> major);
// Takes the stand-in away: the chosen KiCad's major again.
void clear_chosen_kicad_major_for_testing();

}  // namespace tolvane::core
