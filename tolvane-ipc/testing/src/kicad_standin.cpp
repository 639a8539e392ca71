/*
 * Answers KiCad's IPC API from documents held in memory, so that client code can be tested with no
 * KiCad running. One background thread takes messages from an NNG reply socket and passes their
 * bytes to handle, which records the request, picks up a queued fault, runs the handler stored
 * under the message's type name and wraps the result in a response. Handlers work on the shared
 * StandInState while handle holds the mutex, and the methods a test calls to add documents, items
 * or faults take that same mutex. The profile chosen at construction switches between the
 * behaviour of KiCad 9 and 10. A separate listener at the end accepts connections and closes them
 * at once.
 */
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_testing/support.hpp"
#include "tolvane_platform/registry.hpp"
#include "tolvane_platform/utf8_path.hpp"

#include <fstream>

#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace tolvane::ipc::testing {
namespace {

namespace pb = google::protobuf;
namespace cmd = kiapi::common::commands;
namespace types = kiapi::common::types;
namespace bcmd = kiapi::board::commands;

// "type.googleapis.com/kiapi.board.types.Pad" gives "kiapi.board.types.Pad", and a name without a
// slash comes back whole. The result is a view into the argument, so the URL string has to outlive
// it.
std::string_view name_of_url(std::string_view url) {
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Finds the message class by the name in the type URL. Only types compiled into this program are
// in the generated pool; an unknown name or bytes that do not parse give null. The object made is
// of the real generated class, which the casts to KIID, Angle and others further down depend on.
std::unique_ptr<pb::Message> decode_item(const AnyItem& item) {
  const auto* desc = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      std::string(name_of_url(item.type_url())));
  if (desc == nullptr) return nullptr;
  std::unique_ptr<pb::Message> msg(pb::MessageFactory::generated_factory()->GetPrototype(desc)->New());
  if (!msg->ParseFromString(item.value())) return nullptr;
  return msg;
}

// The KIID field of an item message: its "id" when that is a KIID, else the
// "id" of its "text" (a board field carries its KIID on its text).
pb::Message* kiid_field(pb::Message& msg, bool create) {
  const auto* desc = msg.GetDescriptor();
  const auto* refl = msg.GetReflection();
  // An "id" that is a plain scalar has no message_type, and one of another message type is no
  // KIID; both fall through to the "text" case.
  const auto* id = desc->FindFieldByName("id");
  if (id != nullptr && id->message_type() != nullptr &&
      id->message_type()->full_name() == "kiapi.common.types.KIID") {
    // MutableMessage would set the field as a side effect. A mere lookup therefore stops at an
    // unset field and leaves the message as it was.
    if (!create && !refl->HasField(msg, id)) return nullptr;
    return refl->MutableMessage(&msg, id);
  }
  const auto* text = desc->FindFieldByName("text");
  if (text != nullptr && text->message_type() != nullptr &&
      text->message_type()->full_name() == "kiapi.board.types.BoardText") {
    if (!create && !refl->HasField(msg, text)) return nullptr;
    // One level down the same search runs on the text itself. With create set, both the text and
    // the id inside it come into being.
    return kiid_field(*refl->MutableMessage(&msg, text), create);
  }
  return nullptr;
}

// An empty result covers both an item type without a KIID field and a KIID that is unset. The cast
// to KIID rests on kiid_field having compared the field type's full name.
std::string read_kiid(pb::Message& msg) {
  pb::Message* k = kiid_field(msg, false);
  if (k == nullptr) return {};
  return static_cast<types::KIID*>(k)->value();
}

// Reads the bytes as a T without looking at the type URL, so the caller has to know the type
// already. Handlers do, because they are looked up by that name.
template <typename T>
T unpack(const AnyItem& any) {
  T out;
  out.ParseFromString(any.value());
  return out;
}

// PackFrom also writes the type URL, prefix and full message name, which name_of_url takes apart
// again.
AnyItem pack(const pb::Message& m) {
  AnyItem a;
  a.PackFrom(m);
  return a;
}

// Compares the whole specifier: a board named together with its project does not equal the same
// file name without one. Handlers that need a looser match go through edited_board.
bool same_spec(const DocumentSpecifier& a, const DocumentSpecifier& b) {
  return pb::util::MessageDifferencer::Equals(a, b);
}

// KiCad keeps an angle in (-180, 180].
double normalised_degrees(double v) {
  // fmod of an infinity would give NaN, so values that are not finite pass through as they came.
  if (!std::isfinite(v)) return v;
  // fmod keeps the sign and leaves a value strictly between -360 and 360, so one correction is
  // enough: 270 becomes -90, 540 becomes 180, and -540 becomes -180 and then 180.
  v = std::fmod(v, 360.0);
  if (v <= -180.0) v += 360.0;
  else if (v > 180.0) v -= 360.0;
  // Adding 0.0 turns a negative zero into a plain one. -360 leaves -0.0 after fmod, which would
  // otherwise be serialised differently from 0.
  return v + 0.0;
}

// Declared ahead because it and normalise_packed call each other: a footprint holds packed items,
// which may hold angles or further packed items.
void normalise_values(pb::Message& msg);

// An item packed inside another (a footprint definition's pads, shapes,
// texts and 3D models), normalised in place under its own type URL.
void normalise_packed(AnyItem& item) {
  // An item of unknown type, or one whose bytes do not parse, stays exactly as it came.
  auto inner = decode_item(item);
  if (!inner) return;
  normalise_values(*inner);
  inner->SerializeToString(item.mutable_value());
}

// What KiCad does to the values of an item it stores: every angle into
// (-180, 180]; lengths in whole nanometres, which the integer fields are
// already and a 3D model's offset (millimetres in doubles) is rounded to.
void normalise_values(pb::Message& msg) {
  const auto* desc = msg.GetDescriptor();
  const auto* refl = msg.GetReflection();
  // The types with a rule of their own are tried first and return at once; whatever is left is
  // walked field by field at the end.
  if (auto* angle = dynamic_cast<types::Angle*>(&msg)) {
    angle->set_value_degrees(normalised_degrees(angle->value_degrees()));
    return;
  }
  // A packed item is only bytes to the reflection walk below, so it has to be unpacked, normalised
  // and packed again here.
  if (auto* packed = dynamic_cast<AnyItem*>(&msg)) {
    normalise_packed(*packed);
    return;
  }
  // An outline keeps no point equal to the point before it.
  if (auto* line = dynamic_cast<types::PolyLine*>(&msg)) {
    // After a deletion i stays put, so the point that moved up is compared with the same
    // predecessor: A A A B shrinks to A B. Only neighbours are compared, so a last point equal to
    // the first is kept. Nodes that hold something other than a point never count as equal.
    auto& nodes = *line->mutable_nodes();
    for (int i = 1; i < nodes.size();) {
      const auto& a = nodes[i - 1];
      const auto& b = nodes[i];
      if (a.has_point() && b.has_point() && a.point().x_nm() == b.point().x_nm() &&
          a.point().y_nm() == b.point().y_nm())
        nodes.DeleteSubrange(i, 1);
      else
        ++i;
    }
    return;
  }
  // The model's rotation is a plain vector whose x_nm, y_nm and z_nm hold degrees, not an Angle
  // message, so the general walk would pass it by.
  if (auto* found = dynamic_cast<kiapi::board::types::Footprint3DModel*>(&msg)) {
    auto& model = *found;
    if (model.has_rotation()) {
      auto* r = model.mutable_rotation();
      r->set_x_nm(normalised_degrees(r->x_nm()));
      r->set_y_nm(normalised_degrees(r->y_nm()));
      r->set_z_nm(normalised_degrees(r->z_nm()));
    }
    if (model.has_offset()) {
      // A millimetre has 1e6 nanometres: 1.23456789 mm becomes 1234567.89 nm, is rounded to
      // 1234568 and goes back as 1.234568 mm.
      auto whole_nm = [](double mm) { return std::isfinite(mm) ? std::round(mm * 1e6) / 1e6 : mm; };
      auto* o = model.mutable_offset();
      o->set_x_nm(whole_nm(o->x_nm()));
      o->set_y_nm(whole_nm(o->y_nm()));
      o->set_z_nm(whole_nm(o->z_nm()));
    }
    return;
  }
  // Descends into nested messages until it reaches one of the types handled above. Unset fields
  // are skipped, since MutableMessage would set them and the stored item would no longer match the
  // one sent.
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* field = desc->field(i);
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int j = 0; j < refl->FieldSize(msg, field); ++j) normalise_values(*refl->MutableRepeatedMessage(&msg, field, j));
    } else if (refl->HasField(msg, field)) {
      normalise_values(*refl->MutableMessage(&msg, field));
    }
  }
}

// The AS_BUSY answer of a KiCad still refilling zones, counting it down.
std::optional<StandInReply> busy_refilling(StandInState& st) {
  // Each call while the count is above zero uses up one refusal: with busy_remaining at 2, two
  // requests are turned away and the third goes through. nullopt means the request may go ahead.
  if (st.busy_remaining <= 0) return std::nullopt;
  --st.busy_remaining;
  return StandInReply::error(kiapi::common::AS_BUSY, "KiCad is busy refilling zones");
}

// The item as KiCad would hold it after storing it.
AnyItem stored_form(const AnyItem& item) {
  AnyItem out = item;
  normalise_packed(out);
  return out;
}

}  // namespace

kiapi::common::types::KIID kiid(const std::string& value) {
  types::KIID k;
  k.set_value(value);
  return k;
}

// Gives an empty string when the item does not decode as well as when it carries no id. Callers
// that match items by id have to rule out the empty one first, or two items without ids would look
// like the same item.
std::string item_kiid(const AnyItem& item) {
  auto msg = decode_item(item);
  if (!msg) return {};
  return read_kiid(*msg);
}

// Maps a message name to the object type number that GetItems requests carry. 0 means a type not
// in the table, which CreateItems refuses. The transparent std::less<> lets find take the
// string_view without building a string.
int object_type_of(std::string_view name) {
  static const std::map<std::string, int, std::less<>> table = {
      {"kiapi.board.types.FootprintInstance", 1}, {"kiapi.board.types.Pad", 2},
      {"kiapi.board.types.BoardGraphicShape", 3}, {"kiapi.board.types.ReferenceImage", 4},
      {"kiapi.board.types.Field", 5},             {"kiapi.board.types.BoardText", 7},
      {"kiapi.board.types.BoardTextBox", 8},      {"kiapi.board.types.Track", 11},
      {"kiapi.board.types.Via", 12},              {"kiapi.board.types.Arc", 13},
      {"kiapi.board.types.Dimension", 15},        {"kiapi.board.types.Zone", 16},
      {"kiapi.board.types.Group", 17},            {"kiapi.board.types.Barcode", 52},
      {"kiapi.schematic.types.Line", 23},         {"kiapi.schematic.types.LocalLabel", 30},
      {"kiapi.schematic.types.GlobalLabel", 31},  {"kiapi.schematic.types.HierarchicalLabel", 32},
      {"kiapi.schematic.types.DirectiveLabel", 33},
  };
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

#ifdef _WIN32
// The temporary folder as the program started, before any test points TMP at
// a folder of its own (and then checks that nothing is left in it).
const std::filesystem::path standin_temp_root = std::filesystem::temp_directory_path();
#endif

std::filesystem::path make_temp_folder(std::string_view stem) {
#ifdef _WIN32
  // NNG's ipc:// address is a named pipe of the same name there: the folder
  // only makes the name unique. Like /tmp below, it stays out of a test's own
  // temporary folder.
  std::string pattern = (standin_temp_root / (std::string(stem) + "-XXXXXX")).string();
#else
  // Unix socket paths are short (108 bytes), so the folder stays under /tmp.
  std::string pattern = "/tmp/" + std::string(stem) + "-XXXXXX";
#endif
  // The pattern string itself is returned as the path, so it has to hold the folder's final name
  // once this call is done.
  tolvane::test::make_unique_dir(pattern);
  return pattern;
}

StandInReply StandInReply::ok(const google::protobuf::Message& reply) {
  StandInReply r;
  r.message = pack(reply);
  return r;
}

// No payload is set, so handle sends the status alone.
StandInReply StandInReply::error(int status, std::string message) {
  StandInReply r;
  r.status = status;
  r.error_message = std::move(message);
  return r;
}

// The pointer leads into documents, so it may be used only while the mutex is held and no document
// is added or removed.
StandInDocument* StandInState::find(const DocumentSpecifier& spec) {
  for (auto& d : documents)
    if (same_spec(d.spec, spec)) return &d;
  return nullptr;
}

// Documents are searched in the order they were added. Handlers use this to choose a board when
// the request itself names none.
StandInDocument* StandInState::first_of_type(int doctype) {
  for (auto& d : documents)
    if (d.spec.type() == doctype) return &d;
  return nullptr;
}

// Ids are counted up, not random, so a test gets the same ones on each run: a counter of 7 gives
// "00000000-0000-4000-8000-000000000007". Commits draw their ids from the same counter, so
// beginning one moves the next item id on by one.
std::string StandInState::new_kiid() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", next_kiid++);
  return buf;
}

std::string profile_tag(StandInProfile profile) {
  return profile == StandInProfile::kicad9 ? "kicad9" : "kicad10";
}

const std::vector<StandInProfile>& all_profiles() {
  static const std::vector<StandInProfile> all{StandInProfile::kicad9, StandInProfile::kicad10};
  return all;
}

// Picks a path but creates nothing, so two calls before anything listens there return the same
// one. The first choice is api.sock; once that is taken the names run api-4200000.sock,
// api-4200001.sock and so on, from one counter shared by the whole process.
std::filesystem::path KiCadStandIn::socket_path_in(const std::filesystem::path& folder) {
  // With an error code, exists does not throw: a folder that cannot be examined counts as one
  // where api.sock is free.
  std::error_code ec;
  // On Windows the endpoint is a named pipe of the socket's name, no file.
  const auto first = folder / "api.sock";
  if (!std::filesystem::exists(first, ec) && !platform::named_pipe_exists(platform::path_bytes(first))) return first;
  // A pid no other process of this machine has: above the kernel's limit.
  static std::atomic<int> next{4'200'000};
  return folder / ("api-" + std::to_string(next++) + ".sock");
}

// Makes a folder of its own and marks it as owned, so that the destructor removes it. With the
// other constructor the folder belongs to the caller and is left alone.
KiCadStandIn::KiCadStandIn(StandInProfile profile) : KiCadStandIn(make_temp_folder("tvk") / "api.sock", profile) {
  own_folder_ = true;
}

// socket_path is read for folder_ and then moved into socket_path_. Members are initialised in the
// order the class declares them, not in the order written here, so folder_ has to be declared
// before socket_path_.
KiCadStandIn::KiCadStandIn(std::filesystem::path socket_path, StandInProfile profile)
    : profile_(profile), folder_(socket_path.parent_path()), socket_path_(std::move(socket_path)) {
  state_.profile = profile;
  const bool nine = profile == StandInProfile::kicad9;
  // The three numbers and the full string are set separately and have to name the same version.
  state_.version.set_major(nine ? 9 : 10);
  state_.version.set_minor(0);
  state_.version.set_patch(nine ? 8 : 7);
  state_.version.set_full_version(nine ? "9.0.8" : "10.0.7");
  // Fills the handler table without taking the mutex, which works only because the serving thread
  // has not been started yet.
  install_default_handlers();
  nng_socket s;
  if (nng_rep0_open(&s) != 0) throw std::runtime_error("nng_rep0_open failed");
  // Receiving gives up after 20 ms, so that serve comes round to check stopping_. Without a
  // timeout, stop would wait in join until another request happened to arrive.
  nng_socket_set_ms(s, NNG_OPT_RECVTIMEO, 20);
  const std::string url = address();
  if (int rv = nng_listen(s, url.c_str(), nullptr, 0); rv != 0) {
    // A constructor that throws runs no destructor for its object, so the socket has to be closed
    // here.
    nng_close(s);
    throw std::runtime_error("stand-in cannot listen on " + url + ": " + nng_strerror(rv));
  }
  // Only the numeric id is kept; serve and stop build an nng_socket from it again. It is written
  // before the thread starts, because the thread reads it straight away.
  socket_id_ = s.id;
  socket_open_ = true;
  // Started last, since serve uses the state, the handlers and the socket set up above.
  thread_ = std::thread([this] { serve(); });
}

KiCadStandIn::~KiCadStandIn() {
  // The thread and the socket have to be finished before their folder goes. Removal errors end up
  // in ec, because a destructor must not throw.
  stop();
  if (own_folder_) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

// The order matters: set the flag, wait for the thread, and only then close the socket the thread
// was using. A second call finds nothing to join or close, so a test may stop early and leave the
// rest to the destructor. It must not be called from a handler, which runs on the very thread
// being joined.
void KiCadStandIn::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  if (socket_open_) {
    nng_socket s;
    s.id = socket_id_;
    nng_close(s);
    socket_open_ = false;
  }
}

// Runs on the background thread and finishes one request before it takes the next, so a slow
// handler or a delayed answer holds up all later requests.
void KiCadStandIn::serve() {
  nng_socket s;
  s.id = socket_id_;
  while (!stopping_.load()) {
    nng_msg* in = nullptr;
    int rv = nng_recvmsg(s, &in, 0);
    // A timeout is the normal idle case and leads back to the stopping_ check; any other error
    // ends the thread.
    if (rv == NNG_ETIMEDOUT) continue;
    if (rv != 0) break;
    std::string bytes(static_cast<const char*>(nng_msg_body(in)), nng_msg_len(in));
    // The body was copied into bytes, so the NNG message can be freed before the handler runs.
    nng_msg_free(in);
    std::string reply = handle(bytes);
    nng_msg* out = nullptr;
    if (nng_msg_alloc(&out, 0) != 0) continue;
    nng_msg_append(out, reply.data(), reply.size());
    // A successful send hands the message over to NNG. After a failed one it still belongs to this
    // code and has to be freed.
    if (nng_sendmsg(s, out, 0) != 0) nng_msg_free(out);
  }
}

// Turns the bytes of one request into the bytes of its response. The order inside is fixed:
// record, choose the fault, before hook, busy check, handler, after hook, then the fault's changes
// to the response.
std::string KiCadStandIn::handle(const std::string& bytes) {
  kiapi::common::ApiRequest request;
  kiapi::common::ApiResponse response;
  // Holds a copy of the fault that outlives the locked block, because the delay and the garbage
  // envelope are applied after the mutex is released.
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    // Bytes that do not decode are answered right here: they are not recorded, use up no fault and
    // do not count against the busy answers.
    if (!request.ParseFromString(bytes)) {
      response.mutable_status()->set_status(kiapi::common::AS_BAD_REQUEST);
      response.mutable_status()->set_error_message("could not decode ApiRequest");
      return response.SerializeAsString();
    }
    // The type name without its URL prefix is the key for handlers, faults and the recorded
    // requests alike.
    StandInRequest req{std::string(name_of_url(request.message().type_url())), request.message(),
                       request.header().kicad_token(), request.header().client_name()};
    // Recorded before any outcome is decided, so requests, received and count also include those
    // answered with a fault, a busy status or no handler.
    requests_.push_back(req);
    if (auto it = faults_.find(req.type_name); it != faults_.end() && !it->second.empty()) {
      auto& front = it->second.front();
      // Copied before the count is lowered, since pop_front destroys the entry. A fault added for
      // 2 times goes from 2 to 1, then to 0 and out of the queue, and the third request meets the
      // next fault in line. One with -1 is never counted down and stays at the front until
      // clear_faults.
      fault = front.fault;
      if (front.remaining > 0 && --front.remaining == 0) it->second.pop_front();
    }
    StandInReply reply;
    // A fault that sets a status normally takes the handler's place, so the state stays unchanged.
    // With run_handler the work is done and the client is still told the fault's status. A fault
    // without a status lets the handler run as usual.
    const bool run = !fault || !fault->status || fault->run_handler;
    // Runs even when the handler is then skipped, and before the busy check, so it can itself set
    // busy_remaining for this request.
    if (fault && fault->before) fault->before(state_);
    // Comes before the handler lookup, so while the count lasts every decoded request is refused,
    // Ping included, and each one lowers the count.
    if (auto busy = busy_refilling(state_)) {
      reply = *busy;
    } else if (run) {
      auto h = handlers_.find(req.type_name);
      // KiCad's project manager alone answers only the commands every KiCad
      // program serves.
      const bool served = state_.pcb_editor_open || req.type_name == "kiapi.common.commands.Ping" ||
                          req.type_name == "kiapi.common.commands.GetVersion";
      if (h == handlers_.end() || !served) {
        reply = StandInReply::error(kiapi::common::AS_UNHANDLED,
                                    "no handler available for request of type " + req.type_name);
      } else {
        // The mutex is held here, so a handler has to change documents through the state passed to
        // it and not through methods such as add_item, which take the mutex themselves. The after
        // hook runs only when a handler did.
        reply = h->second(req, state_);
        if (fault && fault->after) fault->after(state_);
      }
    }
    // Overrides whatever status came before, a busy answer included. A payload from the handler
    // stays in the reply, so an error status can go out with a payload unless omit_payload is set.
    if (fault && fault->status) {
      reply.status = *fault->status;
      reply.error_message = fault->error_message;
    }
    // The client's own token is sent back unchanged, so any token is accepted.
    response.mutable_header()->set_kicad_token(request.header().kicad_token());
    // Leaving the status out makes the field absent, which a client can tell apart from a status
    // that is present.
    if (!(fault && fault->omit_status)) {
      response.mutable_status()->set_status(static_cast<kiapi::common::ApiStatusCode>(reply.status));
      response.mutable_status()->set_error_message(reply.error_message);
    }
    if (reply.message && !(fault && fault->omit_payload)) {
      *response.mutable_message() = *reply.message;
      // The type URL stays correct and only the content is spoilt. In a protobuf varint each 0xff
      // says that another byte follows, so these four break off inside a tag and do not parse.
      if (fault && fault->garbage_payload) response.mutable_message()->set_value("\xff\xff\xff\xff");
    } else if (fault && fault->garbage_payload) {
      // With no reply payload to spoil, a type URL is formed from the request's name: GetItems
      // gives GetItemsResponse.
      response.mutable_message()->set_type_url("type.googleapis.com/" + req.type_name + "Response");
      response.mutable_message()->set_value("\xff\xff\xff\xff");
    }
  }
  // Sleeps without the mutex, so a test can still look at requests or add faults while the answer
  // is held back.
  if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  // Replaces the whole response, but by now the request is recorded and any handler has changed
  // the state.
  if (fault && fault->garbage_envelope) return "\xff\xff\xff\xff";
  return response.SerializeAsString();
}

// Without a project, a path is split into its parts: "/p/amp/amp.kicad_pcb" becomes the file name
// "amp.kicad_pcb" in project "amp" at "/p/amp". A bare file name, or one given with a project, is
// kept as it is. Use the specifier returned here in requests, since find compares all of it.
DocumentSpecifier KiCadStandIn::add_board(const std::string& board_filename,
                                          std::optional<std::pair<std::string, std::string>> project) {
  StandInDocument doc;
  doc.spec.set_type(types::DOCTYPE_PCB);
  doc.spec.set_board_filename(board_filename);
  const std::filesystem::path given(board_filename);
  if (!project && given.has_parent_path()) {
    doc.spec.set_board_filename(given.filename().string());
    project = std::pair{given.stem().string(), given.parent_path().string()};
  }
  if (project) {
    doc.spec.mutable_project()->set_name(project->first);
    doc.spec.mutable_project()->set_path(project->second);
  }
  // GetBoardEnabledLayers sends these numbers as BoardLayer values with the copper count beside
  // them. Nothing derives the count from the list, so a test that changes one has to change the
  // other.
  doc.enabled_layers = {3, 34, 40, 39, 42, 41, 47};
  doc.copper_layer_count = 2;
  std::lock_guard lock(mutex_);
  state_.documents.push_back(doc);
  return doc.spec;
}

// The sheet path is part of the specifier that find compares, so a request has to carry the same
// KIIDs in the same order and the same readable path.
DocumentSpecifier KiCadStandIn::add_schematic(std::vector<std::string> kiids,
                                              std::string human_readable,
                                              std::optional<std::pair<std::string, std::string>> project) {
  StandInDocument doc;
  doc.spec.set_type(types::DOCTYPE_SCHEMATIC);
  for (auto& k : kiids) doc.spec.mutable_sheet_path()->add_path()->set_value(k);
  doc.spec.mutable_sheet_path()->set_path_human_readable(human_readable);
  if (project) {
    doc.spec.mutable_project()->set_name(project->first);
    doc.spec.mutable_project()->set_path(project->second);
  }
  std::lock_guard lock(mutex_);
  state_.documents.push_back(doc);
  return doc.spec;
}

// Puts an item on a board directly, without a request. An id already set is kept, and it is not
// checked against the items present; an unset one is filled from new_kiid. Returns the id, or an
// empty string for a type with no KIID field, and throws when the document is not there.
std::string KiCadStandIn::add_item(const DocumentSpecifier& spec, const google::protobuf::Message& item) {
  std::lock_guard lock(mutex_);
  StandInDocument* doc = state_.find(spec);
  if (doc == nullptr) throw std::runtime_error("stand-in: no such document");
  // New on the base reference makes an object of the item's real type. The copy is needed because
  // the id and the normalised values are written into it, not into the caller's message.
  std::unique_ptr<pb::Message> copy(item.New());
  copy->CopyFrom(item);
  std::string id = read_kiid(*copy);
  if (id.empty()) {
    if (pb::Message* k = kiid_field(*copy, true)) {
      id = state_.new_kiid();
      static_cast<types::KIID*>(k)->set_value(id);
    }
  }
  normalise_values(*copy);
  doc->items.push_back(pack(*copy));
  return id;
}

// Replaces a default handler or adds one for a type that has none. A request being handled at that
// moment finishes with the old one, as handle holds the mutex throughout.
void KiCadStandIn::set_handler(std::string type_name, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(type_name)] = std::move(handler);
}

// Faults for one type name are used up in the order they were added, one per request. Negative
// times mean no limit and are stored as -1.
void KiCadStandIn::add_fault(std::string type_name, Fault fault, int times) {
  std::lock_guard lock(mutex_);
  faults_[std::move(type_name)].push_back({fault, times < 0 ? -1 : times});
}

void KiCadStandIn::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Returns a copy, because the serving thread may append to the list as soon as the mutex is
// released.
std::vector<StandInRequest> KiCadStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> KiCadStandIn::received() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.type_name);
  return out;
}

// Expects the full message name without the URL prefix, such as "kiapi.common.commands.Ping".
std::size_t KiCadStandIn::count(std::string_view type_name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.type_name == type_name ? 1 : 0;
  return n;
}

// ---- default command handlers -------------------------------------------------

namespace {

using Handler = KiCadStandIn::Handler;

// Needs the exact specifier, project included, unlike edited_board below.
StandInDocument* board_of(StandInState& st, const types::ItemHeader& header) {
  return st.find(header.document());
}

// The board an edit's header names, as KiCad's board editor finds it: by
// the board's file name alone, so that the same name in another folder is
// taken for the open board.
StandInDocument* edited_board(StandInState& st, const DocumentSpecifier& named) {
  // The exact match goes first, so that with two boards of the same file name open in different
  // folders the one actually named is chosen. Only after that does the file name alone decide.
  if (StandInDocument* d = st.find(named)) return d;
  if (named.type() != types::DOCTYPE_PCB) return nullptr;
  for (auto& d : st.documents)
    if (d.spec.type() == types::DOCTYPE_PCB && d.spec.board_filename() == named.board_filename()) return &d;
  return nullptr;
}

// KiCad's board editor refuses an edit of a board it does not hold open ...
StandInReply not_open(const DocumentSpecifier& named) {
  return StandInReply::error(kiapi::common::AS_BAD_REQUEST,
                             "the requested document " + named.board_filename() + " is not open");
}

// ... and leaves a read or a deletion of one to another editor, which no
// other editor takes.
StandInReply not_handled(const StandInRequest& q) {
  return StandInReply::error(kiapi::common::AS_UNHANDLED, "no handler available for request of type " + q.type_name);
}

// The object types KiCad 9's board editor lists items of (it refuses a list
// of none of them, dimensions alone among others).
bool kicad9_board_item_type(int type) {
  // The numbers are those of object_type_of. Of the board types in its table, reference images,
  // fields, dimensions, groups and barcodes are left out.
  switch (type) {
    case 1: case 2: case 3: case 7: case 8: case 11: case 12: case 13: case 16: return true;
    default: return false;
  }
}

// The items of those kinds in board order. Pads are asked for as KiCad
// answers them: each footprint's pads, where the footprint stands.
std::vector<AnyItem> items_of_types(const StandInDocument& doc, const std::vector<int>& kinds) {
  // 2 is the pad type and 1 the footprint type in object_type_of. Pads usually live inside a
  // footprint's definition, so they need a search of their own.
  const bool pads = std::find(kinds.begin(), kinds.end(), 2) != kinds.end();
  std::vector<AnyItem> out;
  for (const auto& item : doc.items) {
    int t = object_type_of(name_of_url(item.type_url()));
    for (int k : kinds)
      if (k == t) {
        // The break keeps a kind that was asked for twice from listing the item twice.
        out.push_back(item);
        break;
      }
    // Each footprint's pads follow directly after it: asking for 1 and 2 gives a footprint, its
    // pads, then the next footprint. The pads go out as stored, so their positions already have to
    // be board positions.
    if (!pads || t != 1) continue;
    kiapi::board::types::FootprintInstance fp;
    if (!item.UnpackTo(&fp)) continue;
    for (const auto& child : fp.definition().items())
      if (object_type_of(name_of_url(child.type_url())) == 2) out.push_back(child);
  }
  return out;
}

// KiCad measures every footprint and track it holds; one a test gave no box
// is measured as KiCad would: a track from its ends and width, a footprint
// from its pads' copper, or as the small square around its anchor that a
// footprint without pads occupies.
std::optional<types::Box2> measured_item_box(const AnyItem& item) {
  // Takes two opposite corners and stores them as a corner and a size, the form Box2 has.
  auto box_of = [](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    types::Box2 box;
    box.mutable_position()->set_x_nm(x0);
    box.mutable_position()->set_y_nm(y0);
    box.mutable_size()->set_x_nm(x1 - x0);
    box.mutable_size()->set_y_nm(y1 - y0);
    return box;
  };
  kiapi::board::types::Track track;
  if (name_of_url(item.type_url()) == "kiapi.board.types.Track" && track.ParseFromString(item.value())) {
    // Half the width is added on every side. A track from (0, 0) to (1000000, 0) that is 250000 nm
    // wide gets its corner at (-125000, -125000) and a size of 1250000 by 250000.
    const std::int64_t w = track.width().value_nm() / 2;
    return box_of(std::min(track.start().x_nm(), track.end().x_nm()) - w,
                  std::min(track.start().y_nm(), track.end().y_nm()) - w,
                  std::max(track.start().x_nm(), track.end().x_nm()) + w,
                  std::max(track.start().y_nm(), track.end().y_nm()) + w);
  }
  kiapi::board::types::FootprintInstance fp;
  if (name_of_url(item.type_url()) != "kiapi.board.types.FootprintInstance" || !fp.ParseFromString(item.value()))
    return std::nullopt;
  // Starts as a square of 500000 nm around the anchor, which stands only if no pad turns up.
  std::int64_t x0 = fp.position().x_nm() - 250'000, y0 = fp.position().y_nm() - 250'000;
  std::int64_t x1 = fp.position().x_nm() + 250'000, y1 = fp.position().y_nm() + 250'000;
  bool any_pad = false;
  for (const auto& child : fp.definition().items()) {
    kiapi::board::types::Pad pad;
    if (name_of_url(child.type_url()) != "kiapi.board.types.Pad" || !pad.ParseFromString(child.value())) continue;
    std::int64_t hx = 0, hy = 0;
    // A pad without copper layers counts as a single point at its position.
    if (pad.pad_stack().copper_layers_size() > 0) {
      hx = pad.pad_stack().copper_layers(0).size().x_nm() / 2;
      hy = pad.pad_stack().copper_layers(0).size().y_nm() / 2;
    }
    const std::int64_t px = pad.position().x_nm(), py = pad.position().y_nm();
    // The first pad replaces the square instead of widening it, so an anchor lying outside the
    // pads does not stretch the box. Later pads only extend it.
    if (!any_pad) {
      x0 = px - hx, y0 = py - hy, x1 = px + hx, y1 = py + hy;
      any_pad = true;
    } else {
      x0 = std::min(x0, px - hx), y0 = std::min(y0, py - hy), x1 = std::max(x1, px + hx), y1 = std::max(y1, py + hy);
    }
  }
  return box_of(x0, y0, x1, y1);
}

// KiCad measures a pad of a placed footprint by its copper on the board: the
// pad's board position with half its first copper layer's size either side.
std::optional<types::Box2> measured_pad_box(const StandInDocument& doc, const std::string& id) {
  // Pads inside a definition are not in doc.items and find_item does not see them, so every
  // footprint is opened in turn until one holds a pad with this id.
  for (const auto& item : doc.items) {
    kiapi::board::types::FootprintInstance fp;
    if (name_of_url(item.type_url()) != "kiapi.board.types.FootprintInstance" || !fp.ParseFromString(item.value()))
      continue;
    for (const auto& child : fp.definition().items()) {
      kiapi::board::types::Pad pad;
      if (name_of_url(child.type_url()) != "kiapi.board.types.Pad" || !pad.ParseFromString(child.value())) continue;
      if (pad.id().value() != id) continue;
      std::int64_t hx = 0, hy = 0;
      if (pad.pad_stack().copper_layers_size() > 0) {
        hx = pad.pad_stack().copper_layers(0).size().x_nm() / 2;
        hy = pad.pad_stack().copper_layers(0).size().y_nm() / 2;
      }
      types::Box2 box;
      box.mutable_position()->set_x_nm(pad.position().x_nm() - hx);
      box.mutable_position()->set_y_nm(pad.position().y_nm() - hy);
      // Twice the halved size, not the size itself, so the box stays centred on the pad: a size of
      // 5 nm is halved to 2 and gives a box of 4.
      box.mutable_size()->set_x_nm(2 * hx);
      box.mutable_size()->set_y_nm(2 * hy);
      return box;
    }
  }
  return std::nullopt;
}

// Looks at the board's own items first, then at those a test put only into the selection. The
// result is a copy, so changing it does not change the document.
std::optional<AnyItem> find_item(const StandInDocument& doc, const std::string& id) {
  for (const auto& item : doc.items)
    if (item_kiid(item) == id) return item;
  for (const auto& item : doc.extra_selection)
    if (item_kiid(item) == id) return item;
  return std::nullopt;
}

// The selection holds ids, and an id whose item has since been deleted is passed over. The extra
// items are kept whole and follow at the end.
cmd::SelectionResponse selection_of(const StandInDocument& doc) {
  cmd::SelectionResponse out;
  for (const auto& id : doc.selection)
    if (auto item = find_item(doc, id)) *out.add_items() = *item;
  for (const auto& extra : doc.extra_selection) *out.add_items() = extra;
  return out;
}

}  // namespace

namespace {

// A length as KiCad writes it: millimetres, at most six decimals, no
// trailing zeros.
std::string board_mm(std::int64_t nm) {
  // 1500000 nm prints as "1.500000" and is cut to "1.5"; 2000000 becomes "2." and then "2".
  // Trimming stops at the decimal point, so the zero in "10" survives.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(nm) / 1e6);
  std::string out = buf;
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

// "F.Cu", "In1.Cu", "B.Cu" from the layer's enumerator name ("BL_F_Cu").
std::string board_layer_text(int layer) {
  std::string name = kiapi::board::types::BoardLayer_Name(static_cast<kiapi::board::types::BoardLayer>(layer));
  if (name.starts_with("BL_")) name.erase(0, 3);
  if (auto underscore = name.find('_'); underscore != std::string::npos) name[underscore] = '.';
  return name;
}

std::string xy(const types::Vector2& v) { return board_mm(v.x_nm()) + " " + board_mm(v.y_nm()); }

// The top-level tracks, arcs and vias of a board as KiCad 9 writes them.
std::string routing_text(const StandInDocument& d) {
  namespace bt = kiapi::board::types;
  std::string out;
  // Writes the shared end of each entry: the lock if set, the net by its number, and the uuid. It
  // also closes the bracket that the branch below opened, so it has to come last in each of them.
  auto tail = [&](int locked, const bt::Net& net, const std::string& id) {
    if (locked == types::LS_LOCKED) out += "\t\t(locked yes)\n";
    out += "\t\t(net " + std::to_string(net.code().value()) + ")\n\t\t(uuid \"" + id + "\")\n\t)\n";
  };
  for (const auto& item : d.items) {
    const std::string_view type = name_of_url(item.type_url());
    if (type == "kiapi.board.types.Track") {
      auto t = unpack<bt::Track>(item);
      out += "\t(segment\n\t\t(start " + xy(t.start()) + ")\n\t\t(end " + xy(t.end()) + ")\n\t\t(width " +
             board_mm(t.width().value_nm()) + ")\n\t\t(layer \"" + board_layer_text(t.layer()) + "\")\n";
      tail(t.locked(), t.net(), t.id().value());
    } else if (type == "kiapi.board.types.Arc") {
      auto a = unpack<bt::Arc>(item);
      out += "\t(arc\n\t\t(start " + xy(a.start()) + ")\n\t\t(mid " + xy(a.mid()) + ")\n\t\t(end " + xy(a.end()) +
             ")\n\t\t(width " + board_mm(a.width().value_nm()) + ")\n\t\t(layer \"" + board_layer_text(a.layer()) +
             "\")\n";
      tail(a.locked(), a.net(), a.id().value());
    } else if (type == "kiapi.board.types.Via") {
      auto v = unpack<bt::Via>(item);
      const auto& stack = v.pad_stack();
      // A via without copper layers is written with size 0; otherwise the first layer's width
      // counts.
      const std::int64_t size = stack.copper_layers_size() > 0 ? stack.copper_layers(0).size().x_nm() : 0;
      out += "\t(via\n\t\t(at " + xy(v.position()) + ")\n\t\t(size " + board_mm(size) + ")\n\t\t(drill " +
             board_mm(stack.drill().diameter().x_nm()) + ")\n\t\t(layers \"F.Cu\" \"B.Cu\")\n";
      tail(v.locked(), v.net(), v.id().value());
    }
  }
  return out;
}

// The document as KiCad serialises it, for SaveDocumentToString and a save.
std::string serialized_board(const StandInDocument& d) {
  // Starts from the text a test supplied. The two flags are independent and apply in this order:
  // routing goes inside the text, the item dump after it.
  std::string contents = d.contents;
  if (d.contents_render_routing) {
    // The last closing bracket ends the whole board expression, so the routing goes in just before
    // it. Text without any bracket is left unchanged.
    const auto close = contents.rfind(')');
    if (close != std::string::npos) contents.insert(close, routing_text(d));
  }
  if (d.contents_track_items) {
    // Adds one line for each item, its id and its packed bytes in hex, so that any change to an
    // item shows up as a change in the saved text.
    static const char* hex = "0123456789abcdef";
    for (const auto& item : d.items) {
      contents += item_kiid(item) + " ";
      // Taken as unsigned, because a negative char would index outside the digit table. A byte
      // 0x2f is written as "2" and "f".
      for (unsigned char c : item.value()) {
        contents += hex[c >> 4];
        contents += hex[c & 15];
      }
      contents += "\n";
    }
  }
  return contents;
}

// Where KiCad saves a board: its file name, below the project folder when relative.
std::filesystem::path board_file_of(const DocumentSpecifier& spec) {
  // "amp.kicad_pcb" in a project at "/p/amp" gives "/p/amp/amp.kicad_pcb". Without a project a
  // relative name is used as it is, which means below the current working directory.
  std::filesystem::path file(spec.board_filename());
  if (file.is_absolute() || !spec.has_project()) return file;
  return std::filesystem::path(spec.project().path()) / file;
}

// KiCad fills every copper zone of the board and stays busy while it does.
StandInReply refill_zones_handler(const StandInRequest& q, StandInState& st) {
  auto m = unpack<bcmd::RefillZones>(q.message);
  StandInDocument* d = st.find(m.board());
  if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
  ++d->refills;
  for (auto& item : d->items) {
    if (name_of_url(item.type_url()) != "kiapi.board.types.Zone") continue;
    auto zone = unpack<kiapi::board::types::Zone>(item);
    // Zones of other types keep their filled flag as it was. For copper zones only the flag is
    // set; no fill shapes are computed.
    if (zone.type() != kiapi::board::types::ZT_COPPER) continue;
    zone.set_filled(true);
    item = pack(zone);
  }
  // Set after this request has passed the busy check, so the refill itself is answered OK and the
  // refusals start with the next request. With refill_busy_requests at 3, the next three get
  // AS_BUSY.
  st.busy_remaining = st.refill_busy_requests;
  return StandInReply::ok_empty();
}

// KiCad answers for the document asked about; a board that is not open is
// refused as KiCad refuses a request for a closed document.
StandInReply title_block_handler(const StandInRequest& q, StandInState& st) {
  auto m = unpack<cmd::GetTitleBlockInfo>(q.message);
  // A request that names no document, and an open document without a title block of its own, both
  // get the default title below.
  if (m.has_document()) {
    StandInDocument* d = st.find(m.document());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    if (d->title_block) return StandInReply::ok(*d->title_block);
  }
  types::TitleBlockInfo r;
  r.set_title("Stand-in board");
  return StandInReply::ok(r);
}

}  // namespace

// Fills the table that handle searches by type name. Each handler unpacks its own command and
// reports a document it cannot find as an error reply, not by throwing. The constructor calls this
// once, after profile_ is set, because the last step depends on it; set_handler can replace
// entries later.
void KiCadStandIn::install_default_handlers() {
  auto& h = handlers_;
  h["kiapi.common.commands.Ping"] = [](const StandInRequest&, StandInState&) {
    return StandInReply::ok_empty();
  };
  h["kiapi.common.commands.GetVersion"] = [](const StandInRequest&, StandInState& st) {
    cmd::GetVersionResponse r;
    *r.mutable_version() = st.version;
    return StandInReply::ok(r);
  };
  h["kiapi.common.commands.GetTitleBlockInfo"] = title_block_handler;
  h["kiapi.common.commands.GetOpenDocuments"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::GetOpenDocuments>(q.message);
    // With no document of the requested type open, the answer is still OK, with an empty list.
    cmd::GetOpenDocumentsResponse r;
    for (const auto& d : st.documents)
      if (d.spec.type() == m.type()) *r.add_documents() = d.spec;
    return StandInReply::ok(r);
  };
  h["kiapi.common.commands.SaveDocument"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::SaveDocument>(q.message);
    StandInDocument* d = st.find(m.document());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    // Counted before the file is written, so an attempt that fails to write counts too.
    ++d->saves;
    if (d->save_writes_file) {
      auto path = board_file_of(d->spec);
      // Truncating drops the earlier contents, and binary mode keeps line ends the same on every
      // platform. A file that cannot be opened leaves the stream failed, which the check after the
      // write reports.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << serialized_board(*d);
      if (!out) return StandInReply::error(kiapi::common::AS_UNKNOWN, "could not write " + path.string());
    }
    return StandInReply::ok_empty();
  };
  h["kiapi.common.commands.SaveDocumentToString"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::SaveDocumentToString>(q.message);
    // A request without a document means the first board that was added.
    StandInDocument* d = m.has_document() ? st.find(m.document()) : st.first_of_type(types::DOCTYPE_PCB);
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    cmd::SavedDocumentResponse r;
    *r.mutable_document() = d->spec;
    r.set_contents(serialized_board(*d));
    return StandInReply::ok(r);
  };
  h["kiapi.board.commands.RefillZones"] = refill_zones_handler;
  h["kiapi.common.commands.GetItems"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::GetItems>(q.message);
    cmd::GetItemsResponse r;
    StandInDocument* d = edited_board(st, m.header().document());
    if (d == nullptr) return not_handled(q);
    std::vector<int> kinds;
    // For KiCad 9 the kinds it cannot list are dropped one by one, and the request fails only if
    // none is left: asking for 15 alone is refused, asking for 15 and 11 returns the tracks. An
    // empty request is not refused and returns nothing.
    for (int t : m.types())
      if (st.profile == StandInProfile::kicad10 || kicad9_board_item_type(t)) kinds.push_back(t);
    if (kinds.empty() && !m.types().empty())
      return StandInReply::error(kiapi::common::AS_BAD_REQUEST,
                                 "none of the requested types are valid for a Board object");
    r.set_status(types::IRS_OK);
    // KiCad applies a commit's changes when it ends: until then every read
    // gives the board as it was before the commit began.
    const bool in_commit = st.open_commit && same_spec(st.open_commit->document, d->spec);
    // A throwaway document that carries only the snapshot's items, which is all that
    // items_of_types reads.
    StandInDocument before;
    if (in_commit) before.items = st.open_commit->snapshot;
    for (auto& item : items_of_types(in_commit ? before : *d, kinds)) *r.add_items() = item;
    return StandInReply::ok(r);
  };
  h["kiapi.common.commands.CreateItems"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::CreateItems>(q.message);
    cmd::CreateItemsResponse r;
    StandInDocument* d = edited_board(st, m.header().document());
    if (d == nullptr) return not_open(m.header().document());
    r.set_status(types::IRS_OK);
    for (const auto& item : m.items()) {
      // One result is added per item, in request order, so the client can pair them by position.
      // The overall status stays IRS_OK even when single items are refused.
      auto* result = r.add_created_items();
      auto msg = decode_item(item);
      // Refuses both what cannot be decoded and messages that decode but are no item type in the
      // table.
      if (!msg || object_type_of(name_of_url(item.type_url())) == 0) {
        result->mutable_status()->set_code(cmd::ISC_INVALID_TYPE);
        result->mutable_status()->set_error_message("unsupported item type");
        continue;
      }
      std::string id = read_kiid(*msg);
      // An id already in use is refused and the board's item is left alone. find_item also looks
      // through the extra selection, so those ids count as used too.
      if (!id.empty() && find_item(*d, id)) {
        result->mutable_status()->set_code(cmd::ISC_EXISTING);
        continue;
      }
      // A new id is given even when the client sent an unused one of its own, so the client has to
      // take the id from the item returned.
      if (pb::Message* k = kiid_field(*msg, true)) static_cast<types::KIID*>(k)->set_value(st.new_kiid());
      normalise_values(*msg);
      AnyItem stored = pack(*msg);
      d->items.push_back(stored);
      result->mutable_status()->set_code(cmd::ISC_OK);
      *result->mutable_item() = stored;
    }
    return StandInReply::ok(r);
  };
  h["kiapi.common.commands.UpdateItems"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::UpdateItems>(q.message);
    cmd::UpdateItemsResponse r;
    StandInDocument* d = edited_board(st, m.header().document());
    if (d == nullptr) return not_open(m.header().document());
    r.set_status(types::IRS_OK);
    for (const auto& item : m.items()) {
      auto* result = r.add_updated_items();
      // An update replaces the stored item as a whole: fields that the sent item leaves unset are
      // lost, not kept from the old one. An item without an id matches nothing and is answered as
      // nonexistent.
      std::string id = item_kiid(item);
      bool found = false;
      for (auto& existing : d->items) {
        if (!id.empty() && item_kiid(existing) == id) {
          // KiCad reads an update only as the kind of item it holds under
          // that id: sent as another kind, it changes nothing and answers
          // with the item as it holds it, status OK all the same.
          if (name_of_url(existing.type_url()) == name_of_url(item.type_url())) existing = stored_form(item);
          found = true;
          *result->mutable_item() = existing;
          break;
        }
      }
      result->mutable_status()->set_code(found ? cmd::ISC_OK : cmd::ISC_NONEXISTENT);
    }
    return StandInReply::ok(r);
  };
  h["kiapi.common.commands.DeleteItems"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::DeleteItems>(q.message);
    cmd::DeleteItemsResponse r;
    StandInDocument* d = edited_board(st, m.header().document());
    if (d == nullptr) return not_handled(q);
    r.set_status(types::IRS_OK);
    for (const auto& id : m.item_ids()) {
      auto* result = r.add_deleted_items();
      *result->mutable_id() = id;
      // Only items directly on the board are searched, so the id of a pad inside a footprint is
      // nonexistent here. The selection keeps a deleted id, which selection_of then passes over.
      auto it = std::find_if(d->items.begin(), d->items.end(),
                             [&](const AnyItem& item) { return item_kiid(item) == id.value(); });
      if (it == d->items.end()) {
        result->set_status(cmd::IDS_NONEXISTENT);
      } else {
        d->items.erase(it);
        result->set_status(cmd::IDS_OK);
      }
    }
    // KiCad 9 answers a deletion with no result per item.
    if (st.profile == StandInProfile::kicad9) r.clear_deleted_items();
    return StandInReply::ok(r);
  };
  h["kiapi.common.commands.GetBoundingBox"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::GetBoundingBox>(q.message);
    cmd::GetBoundingBoxResponse r;
    StandInDocument* d = board_of(st, m.header());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    // Three sources are tried in turn: a box the test set for this id, a measurement of the item
    // itself, and last a pad inside some footprint.
    for (const auto& id : m.items()) {
      auto it = d->boxes.find(id.value());
      std::optional<types::Box2> box;
      if (it != d->boxes.end()) {
        box = it->second;
      } else if (auto item = find_item(*d, id.value())) {
        // KiCad answers for every item it holds; one this stand-in cannot
        // measure gets an empty box at the origin.
        box = measured_item_box(*item);
        if (!box) {
          // The two mutable calls mark position and size as present, with zeros in them.
          box.emplace();
          box->mutable_position();
          box->mutable_size();
        }
      } else {
        box = measured_pad_box(*d, id.value());
      }
      // An unknown id is left out of both lists. Items and boxes stay paired by position, but
      // there may be fewer of them than ids asked for.
      if (!box) continue;
      *r.add_items() = id;
      *r.add_boxes() = *box;
    }
    return StandInReply::ok(r);
  };
  // Only one commit can be open at a time, over all clients and documents. The client name decides
  // which of the two refusals is given.
  h["kiapi.common.commands.BeginCommit"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::BeginCommit>(q.message);
    if (st.open_commit && st.open_commit->client == q.client_name)
      return StandInReply::error(kiapi::common::AS_BAD_REQUEST,
                                 "the client " + q.client_name + " already has a commit in progress");
    if (st.open_commit)
      return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "a commit is already in progress");
    // KiCad 9 opens a commit on its board whatever board the request names.
    StandInDocument* d = m.has_header() ? edited_board(st, m.header().document()) : nullptr;
    // Falls back to the first board when the request has no header, and on KiCad 9 also when the
    // header names a board that is not open. KiCad 10 refuses the latter.
    if (d == nullptr && (!m.has_header() || st.profile == StandInProfile::kicad9))
      d = st.first_of_type(types::DOCTYPE_PCB);
    if (d == nullptr && m.has_header()) return not_open(m.header().document());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    // Stores the owner's name, the document and a full copy of its items. GetItems answers from
    // that copy until the commit ends, and a drop puts it back.
    st.open_commit = StandInState::OpenCommit{st.new_kiid(), q.client_name, d->spec, d->items};
    cmd::BeginCommitResponse r;
    r.mutable_id()->set_value(st.open_commit->id);
    return StandInReply::ok(r);
  };
  h["kiapi.common.commands.EndCommit"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::EndCommit>(q.message);
    // Only the client that began the commit can end it, and it is recognised by its name alone.
    if (!st.open_commit || st.open_commit->client != q.client_name)
      return StandInReply::error(kiapi::common::AS_BAD_REQUEST,
                                 "the client " + q.client_name + " does not has a commit in progress");
    if (st.profile != StandInProfile::kicad9 && m.has_header() && edited_board(st, m.header().document()) == nullptr)
      return not_open(m.header().document());
    // KiCad (9.0.8 and 10.0.7) ends the client's open commit whatever id
    // comes, an empty one too.
    if (m.action() == cmd::CMA_DROP) {
      // Brings back the items alone. The selection and the counters stay as they are, and ids
      // given out during the commit are not used again.
      if (StandInDocument* d = st.find(st.open_commit->document)) d->items = st.open_commit->snapshot;
      ++st.dropped_commits;
    } else if (m.action() == cmd::CMA_COMMIT) {
      // The edits were made on the document's items as they came in, so a commit only has to
      // record its message.
      st.committed_messages.push_back(m.message());
    } else {
      // Returns before the reset below, so after an unknown action the commit is still open.
      return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "unknown commit action");
    }
    st.open_commit.reset();
    return StandInReply::ok(cmd::EndCommitResponse{});
  };
  h["kiapi.common.commands.GetSelection"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::GetSelection>(q.message);
    StandInDocument* d = board_of(st, m.header());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    return StandInReply::ok(selection_of(*d));
  };
  // Builds both selection handlers from one body; the flag is captured by value, since each lambda
  // outlives this call.
  auto change_selection = [](bool add) {
    return [add](const StandInRequest& q, StandInState& st) {
      auto m = unpack<cmd::AddToSelection>(q.message);  // same fields as RemoveFromSelection
      StandInDocument* d = board_of(st, m.header());
      if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
      for (const auto& id : m.items()) {
        auto it = std::find(d->selection.begin(), d->selection.end(), id.value());
        // Adding an id twice, or one that no item has, changes nothing, and neither does removing
        // one that is not selected. Only the list of ids is touched here; the extra items go away
        // with ClearSelection alone.
        if (add && it == d->selection.end() && find_item(*d, id.value())) d->selection.push_back(id.value());
        if (!add && it != d->selection.end()) d->selection.erase(it);
      }
      return StandInReply::ok(selection_of(*d));
    };
  };
  h["kiapi.common.commands.AddToSelection"] = change_selection(true);
  h["kiapi.common.commands.RemoveFromSelection"] = change_selection(false);
  h["kiapi.common.commands.ClearSelection"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<cmd::ClearSelection>(q.message);
    StandInDocument* d = board_of(st, m.header());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    d->selection.clear();
    d->extra_selection.clear();
    return StandInReply::ok(cmd::SelectionResponse{});
  };
  h["kiapi.board.commands.GetNets"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<bcmd::GetNets>(q.message);
    StandInDocument* d = st.find(m.board());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    bcmd::NetsResponse r;
    for (const auto& n : d->nets) *r.add_nets() = n;
    return StandInReply::ok(r);
  };
  h["kiapi.board.commands.GetBoardEnabledLayers"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<bcmd::GetBoardEnabledLayers>(q.message);
    StandInDocument* d = st.find(m.board());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    bcmd::BoardEnabledLayersResponse r;
    r.set_copper_layer_count(d->copper_layer_count);
    for (int l : d->enabled_layers) r.add_layers(static_cast<kiapi::board::types::BoardLayer>(l));
    return StandInReply::ok(r);
  };
  h["kiapi.board.commands.GetBoardLayerName"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<bcmd::GetBoardLayerName>(q.message);
    StandInDocument* d = st.find(m.board());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    bcmd::BoardLayerNameResponse r;
    // A name the test gave this layer comes first; otherwise it is formed from the enumerator, so
    // "BL_F_Cu" gives "F.Cu".
    auto it = d->layer_names.find(static_cast<int>(m.layer()));
    if (it != d->layer_names.end()) {
      r.set_name(it->second);
    } else {
      std::string name = kiapi::board::types::BoardLayer_Name(m.layer());
      if (name.starts_with("BL_")) name = name.substr(3);
      for (auto& c : name)
        if (c == '_') c = '.';
      r.set_name(name);
    }
    return StandInReply::ok(r);
  };
  // Flips footprints to the other copper side about their own position, left
  // to right as KiCad does: a mirror turned by 180°, so the orientation o
  // becomes 180 - o (in KiCad's range). The footprint's items stay as they
  // are; the read-backs here look at the footprint's layer and orientation.
  h["kiapi.board.commands.FlipItems"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<bcmd::FlipItems>(q.message);
    StandInDocument* d = board_of(st, m.header());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    bcmd::FlipItemsResponse r;
    for (const auto& id : m.items()) {
      auto* result = r.add_flipped_items();
      bool found = false;
      for (auto& item : d->items) {
        if (item_kiid(item) != id.value()) continue;
        auto fp = unpack<kiapi::board::types::FootprintInstance>(item);
        // Anything not on the back copper layer goes there, so flipping twice returns a footprint
        // to the front.
        fp.set_layer(fp.layer() == kiapi::board::types::BL_B_Cu ? kiapi::board::types::BL_F_Cu
                                                                  : kiapi::board::types::BL_B_Cu);
        // An orientation of 30 becomes 150 and 0 becomes 180. -90 gives 270, which is brought back
        // to -90.
        fp.mutable_orientation()->set_value_degrees(normalised_degrees(180.0 - fp.orientation().value_degrees()));
        item = pack(fp);
        *result->mutable_item() = item;
        found = true;
      }
      result->mutable_status()->set_code(found ? cmd::ISC_OK : cmd::ISC_NONEXISTENT);
    }
    return StandInReply::ok(r);
  };
  h["kiapi.board.commands.GetNetClassForNets"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<bcmd::GetNetClassForNets>(q.message);
    // The handler reads only nets from this request, so the first board answers. Nets without a
    // class are left out of the map instead of getting an empty entry.
    StandInDocument* d = st.first_of_type(types::DOCTYPE_PCB);
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "no board open");
    bcmd::NetClassForNetsResponse r;
    for (const auto& net : m.net())
      if (auto it = d->net_classes.find(net.name()); it != d->net_classes.end())
        (*r.mutable_classes())[net.name()] = it->second;
    return StandInReply::ok(r);
  };
  h["kiapi.board.commands.GetBoardStackup"] = [](const StandInRequest& q, StandInState& st) {
    auto m = unpack<bcmd::GetBoardStackup>(q.message);
    StandInDocument* d = st.find(m.board());
    if (d == nullptr) return StandInReply::error(kiapi::common::AS_BAD_REQUEST, "document not open");
    bcmd::BoardStackupResponse r;
    if (d->stackup) *r.mutable_stackup() = *d->stackup;
    // Works on the copy in the response, so the document's own stackup keeps all its fields.
    if (d->stackup && st.profile == StandInProfile::kicad9) {
      // KiCad 9 sends each layer's type, board layer, thickness and names,
      // and nothing more: no `enabled`, no finish, impedance or edge, an
      // empty dielectric and no mask or silkscreen properties.
      auto* s = r.mutable_stackup();
      s->clear_finish();
      s->clear_impedance();
      s->clear_edge();
      for (auto& layer : *s->mutable_layers()) {
        layer.clear_enabled();
        layer.clear_color();
        // Has to be asked before clear_details, which drops the dielectric as well. It is then set
        // again as an empty message, so the client can still tell a dielectric layer from the
        // others.
        const bool dielectric = layer.has_dielectric();
        layer.clear_details();
        if (dielectric) layer.mutable_dielectric();
      }
    }
    return StandInReply::ok(r);
  };
  // KiCad 9 has no FlipItems (it came with 10.0.6): unhandled there.
  if (profile_ == StandInProfile::kicad9) h.erase("kiapi.board.commands.FlipItems");
}

// ---- the listener that closes every connection ---------------------------------

#ifdef _WIN32
// On Windows NNG's ipc:// address is a named pipe of the same name: each
// connection gets an instance of the pipe, which is closed at once.
namespace {
// Overlapped mode lets the thread give up waiting for a client when it has to stop. The number of
// instances is unlimited, so creating the next one is not refused for that reason.
HANDLE closing_pipe_instance(const std::wstring& name) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}
}  // namespace

ClosingListener::ClosingListener(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
  const std::wstring name = L"\\\\.\\pipe\\" + path_.wstring();
  // The first instance is made here and not in the thread, so that clients can connect as soon as
  // the constructor returns and a failure reaches the caller as an exception.
  HANDLE first = closing_pipe_instance(name);
  if (first == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipe failed");
  thread_ = std::thread([this, name, first] {
    HANDLE pipe = first;
    // A manual-reset event: once signalled it stays so, which is why each round resets it before
    // waiting for the next client.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (!stopping_.load() && pipe != INVALID_HANDLE_VALUE) {
      OVERLAPPED connected{};
      connected.hEvent = event;
      ResetEvent(event);
      // A client may connect between creating the pipe and this call; Windows then reports
      // ERROR_PIPE_CONNECTED, which counts as a connection and not as a failure.
      bool now = ConnectNamedPipe(pipe, &connected) || GetLastError() == ERROR_PIPE_CONNECTED;
      // Waits in steps of 20 ms so that stopping_ is noticed soon after it is set.
      while (!now && !stopping_.load())
        if (WaitForSingleObject(event, 20) == WAIT_OBJECT_0) now = true;
      if (!now) CancelIo(pipe);
      // Counted before the disconnect, so a client that sees its connection close finds itself
      // already counted.
      if (now) accepted_.fetch_add(1);
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      // A pipe instance is used for one client only. When stopping, the invalid handle ends the
      // loop and no new instance is opened.
      pipe = stopping_.load() ? INVALID_HANDLE_VALUE : closing_pipe_instance(name);
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    CloseHandle(event);
  });
}

ClosingListener::~ClosingListener() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}
#else
ClosingListener::ClosingListener(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and at most size minus one bytes are copied, so the path always
  // ends in a zero byte.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path_.c_str());
  // bind refuses a path that already exists, which is why the old file is unlinked first. On
  // failure the descriptor is closed here, because no destructor runs for an object whose
  // constructor throws.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind/listen failed");
  }
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms for a client, so stopping_ is checked regularly. A timeout and an
      // interrupted wait both just go round again.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        // Raised before the close, so that a client noticing the closed connection can rely on the
        // count.
        accepted_.fetch_add(1);
        ::close(c);
      }
    }
  });
}

ClosingListener::~ClosingListener() {
  // The thread has to end before fd_ is closed, since it polls that descriptor. Closing a Unix
  // socket leaves its file behind, so the path is unlinked as the last step.
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

#endif

}  // namespace tolvane::ipc::testing
