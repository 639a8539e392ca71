// A KiCad stand-in for tests: an NNG rep0 server on an ipc:// socket in a
// fresh temporary folder that answers KiCad's kiapi commands from an editable
// in-memory state (open documents with their items, nets, layers, stackup,
// selection and commits). Tests script faults per command and replace or add
// command handlers; the dispatch table is keyed by the command's full message
// name, so later tools add the commands they need with `set_handler`.
//
// Like KiCad, it keeps what it stores in its own form rather than as sent: it
// assigns new KIIDs to created items, turns every angle into (-180, 180] (a
// footprint turned to 270 reads back at -90) and keeps lengths in whole
// nanometres (a 3D model's offset, sent in millimetres, is rounded to them).
// It measures every footprint and track it holds: one without a box of the
// test's own gets the box of its pads' copper, or of its ends and width.
//
// Each instance behaves as one KiCad: the profile chosen when it is built.
// `kicad10` (the default) is KiCad 10.0.7; `kicad9` is KiCad 9.0.8 as its PCB
// editor was seen to answer: no FlipItems, a stackup whose layers leave
// `enabled` unset and whose dielectrics are empty, and no item list of
// dimensions alone. In both (as both KiCads were seen to do), a board added
// by its path is named by its bare file name beside its project, a read
// inside an open commit gives the items as they were before it, and an
// EndCommit of any id (an empty one too) ends the client's open commit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "kiapi/board/board.pb.h"
#include "kiapi/board/commands.pb.h"
#include "kiapi/board/types.pb.h"
#include "kiapi/common/commands.pb.h"
#include "kiapi/common/envelope.pb.h"
#include "kiapi/common/project.pb.h"
#include "kiapi/common/types.pb.h"

namespace tolvane::ipc::testing {

using AnyItem = google::protobuf::Any;
using DocumentSpecifier = kiapi::common::types::DocumentSpecifier;

// Which KiCad a stand-in behaves as.
enum class StandInProfile { kicad9, kicad10 };
// "kicad9", "kicad10": a test parameter's name.
std::string profile_tag(StandInProfile profile);
// Every profile, oldest first, for suites that run under each.
const std::vector<StandInProfile>& all_profiles();

// One open document of the stand-in: a board or a schematic sheet instance.
struct StandInDocument {
  DocumentSpecifier spec;
  std::vector<AnyItem> items;                 // top-level items, packed
  std::vector<std::string> selection;         // KIIDs, in selection order
  std::vector<AnyItem> extra_selection;       // reported after `selection` as they are
  std::vector<kiapi::board::types::Net> nets;
  std::vector<int> enabled_layers;
  std::uint32_t copper_layer_count = 2;
  std::map<int, std::string> layer_names;
  std::optional<kiapi::board::BoardStackup> stackup;
  // Effective net classes by net name; GetNetClassForNets answers the
  // requested nets found here and leaves the others out.
  std::map<std::string, kiapi::common::project::NetClass> net_classes;
  std::map<std::string, kiapi::common::types::Box2> boxes;  // by KIID
  // The board's title block as GetTitleBlockInfo reports it; none: a board
  // whose title is "Stand-in board" and nothing else.
  std::optional<kiapi::common::types::TitleBlockInfo> title_block;
  std::string contents = "(kicad_pcb (version 20241229) (generator \"standin\"))\n";
  int saves = 0;
  int refills = 0;
  // When set, SaveDocument writes the document's text (what
  // SaveDocumentToString gives) to its board file, as KiCad saves it.
  bool save_writes_file = false;
  // When set, SaveDocumentToString appends one line per item (its KIID and
  // encoded bytes in hexadecimal), so a snapshot shows any change of items.
  bool contents_track_items = false;
  // When set, SaveDocumentToString (and a save) writes every track, arc and
  // via the board holds into the text before its closing parenthesis, as
  // KiCad 9 saves them (millimetres, the net's code, "(locked yes)" for a
  // locked item), so the text tells routing changes apart and a saved copy
  // carries the routes.
  bool contents_render_routing = false;
};

struct StandInState {
  StandInProfile profile = StandInProfile::kicad10;
  // 10.0.7 (9.0.8 under the kicad9 profile) unless a test changes it.
  kiapi::common::types::KiCadVersion version;
  // False: only KiCad's project manager runs; it answers Ping and
  // GetVersion and leaves every document and board command unhandled.
  bool pcb_editor_open = true;
  std::vector<StandInDocument> documents;
  struct OpenCommit {
    std::string id;
    std::string client;  // KiCad keeps one open commit per client name
    DocumentSpecifier document;
    std::vector<AnyItem> snapshot;  // the items before the commit: what reads give while it is open
  };
  std::optional<OpenCommit> open_commit;
  std::vector<std::string> committed_messages;
  int dropped_commits = 0;
  int next_kiid = 1;
  // KiCad refills zones in the background after RefillZones: it marks every
  // zone filled and answers this many further requests AS_BUSY meanwhile.
  int refill_busy_requests = 0;
  int busy_remaining = 0;

  // The open document equal in every field to `spec`; nullptr when none.
  StandInDocument* find(const DocumentSpecifier& spec);
  // The first open document of the given KiCad document type.
  StandInDocument* first_of_type(int doctype);
  std::string new_kiid();
};

// What a command is answered with.
struct StandInReply {
  int status = kiapi::common::AS_OK;
  std::string error_message;
  std::optional<AnyItem> message;

  static StandInReply ok(const google::protobuf::Message& reply);
  static StandInReply ok_empty() { return {}; }
  static StandInReply error(int status, std::string message = {});
};

struct StandInRequest {
  std::string type_name;  // the command's full message name
  AnyItem message;
  std::string kicad_token;
  std::string client_name;
};

// A scripted misbehaviour for one command.
struct Fault {
  // Answer with this status (no handler runs unless `run_handler`).
  std::optional<int> status;
  std::string error_message;
  bool run_handler = false;
  bool omit_status = false;       // ApiResponse without its status
  bool garbage_envelope = false;  // bytes that are no ApiResponse
  bool omit_payload = false;      // run the handler, drop its reply message
  bool garbage_payload = false;   // run the handler, replace its reply bytes
  // Wait this long before answering (after the handler ran), for replies that
  // come after a client's time-out.
  std::chrono::milliseconds delay{0};
  // What the user does in KiCad while the request arrives: a change of the
  // state before the command is answered, and a change of what the command
  // stored once it ran (a value KiCad keeps in another form than sent).
  std::function<void(StandInState&)> before;
  std::function<void(StandInState&)> after;
};

class KiCadStandIn {
 public:
  using Handler = std::function<StandInReply(const StandInRequest&, StandInState&)>;

  // Listens on <new temp folder>/api.sock.
  explicit KiCadStandIn(StandInProfile profile = StandInProfile::kicad10);
  explicit KiCadStandIn(std::filesystem::path socket_path, StandInProfile profile = StandInProfile::kicad10);
  // Where a KiCad started in `folder` listens: api.sock, or, when another
  // instance holds that, api-<pid>.sock (a pid of the stand-in's own making).
  static std::filesystem::path socket_path_in(const std::filesystem::path& folder);
  ~KiCadStandIn();
  KiCadStandIn(const KiCadStandIn&) = delete;
  KiCadStandIn& operator=(const KiCadStandIn&) = delete;

  std::string address() const { return "ipc://" + socket_path_.string(); }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Runs `fn(state)` under the stand-in's lock.
  template <typename Fn>
  auto with_state(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }

  // Adds a board (DOCTYPE_PCB with that file name and an optional project)
  // and returns its specifier. A board given by its path alone is named as
  // KiCad names it: its bare file name, in the project of its folder (the
  // project's name is the board's stem). With a project given, the
  // specifier is the one given (a test spelling out KiCad's answer).
  DocumentSpecifier add_board(const std::string& board_filename,
                              std::optional<std::pair<std::string, std::string>> project = {});
  // Adds a schematic sheet instance document.
  DocumentSpecifier add_schematic(std::vector<std::string> kiids, std::string human_readable,
                                  std::optional<std::pair<std::string, std::string>> project = {});
  // Adds a packed item to the document and returns its KIID.
  std::string add_item(const DocumentSpecifier& doc, const google::protobuf::Message& item);

  void set_handler(std::string type_name, Handler handler);
  // Applies `fault` to the next `times` requests of the command (every one when negative).
  void add_fault(std::string type_name, Fault fault, int times = 1);
  void clear_faults();

  std::vector<StandInRequest> requests() const;
  std::vector<std::string> received() const;  // command names in arrival order
  std::size_t count(std::string_view type_name) const;

  StandInProfile profile() const { return profile_; }
  void stop();

 private:
  void serve();
  std::string handle(const std::string& bytes);
  void install_default_handlers();

  StandInProfile profile_;
  std::filesystem::path folder_;
  std::filesystem::path socket_path_;
  bool own_folder_ = false;
  mutable std::mutex mutex_;
  StandInState state_;
  std::map<std::string, Handler, std::less<>> handlers_;
  struct ScriptedFault {
    Fault fault;
    int remaining;
  };
  std::map<std::string, std::deque<ScriptedFault>, std::less<>> faults_;
  std::vector<StandInRequest> requests_;
  std::atomic<bool> stopping_{false};
  std::uint32_t socket_id_ = 0;
  bool socket_open_ = false;
  std::thread thread_;
};

// A Unix-socket listener that accepts every connection and closes it at once,
// as a program that holds KiCad's address but is not KiCad's API server.
class ClosingListener {
 public:
  explicit ClosingListener(std::filesystem::path socket_path);
  ~ClosingListener();
  std::string address() const { return "ipc://" + path_.string(); }
  // The connections it has taken (and closed) so far.
  int accepted() const { return accepted_.load(); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Helpers for building stand-in content.
kiapi::common::types::KIID kiid(const std::string& value);
std::string item_kiid(const AnyItem& item);  // empty when the item has none
int object_type_of(std::string_view message_name);  // KiCadObjectType, 0 when unknown
// A fresh temporary folder for one test.
std::filesystem::path make_temp_folder(std::string_view stem);

}  // namespace tolvane::ipc::testing
