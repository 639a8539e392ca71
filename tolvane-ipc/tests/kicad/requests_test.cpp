// The requests the live tools' costs rest on, against each KiCad's PCB
// editor: the process's tally of requests sent, a track changed in place by
// one UpdateItems whose answer is its read-back (and tells an id that names
// no track), and one GetItems for many item classes in place of one request
// per class. One editor per version
// serves the suite (the `video` demo, shared with the suite beside it), and
// what a case makes stays far off the board and is deleted again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace ipc = tolvane::ipc;
namespace bt = kiapi::board::types;

namespace {

class KicadRequests : public ::testing::TestWithParam<kit::Version> {};

// The id of a board item, decoded as the message its type names.
std::string item_id(const ipc::AnyItem& item) {
  const auto* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(ipc::any_type_name(item)));
  if (type == nullptr) return {};
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  const auto* id = type->FindFieldByName("id");
  if (!message->ParseFromString(item.value()) || id == nullptr ||
      id->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE)
    return {};
  const auto& kiid = message->GetReflection()->GetMessage(*message, id);
  return static_cast<const kiapi::common::types::KIID&>(kiid).value();
}

TEST_P(KicadRequests, TheTallyCountsEachRequestKicadReceivedAnsweredOrRefused) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
  ASSERT_NE(e.editor, nullptr) << e.why;
  ipc::IpcClient client(e.editor->address(), "", "tolvane-kicad-test");
  const ipc::RequestTally before = ipc::requests_sent_for_testing();
  auto board = ipc::bind_live_board(client, e.board);
  ASSERT_TRUE(board) << board.error().describe();
  ASSERT_TRUE(ipc::get_items(client, *board, {ipc::object_type::footprint}));
  ASSERT_TRUE(ipc::get_nets(client, *board));
  // A request KiCad refuses reached it all the same.
  kiapi::common::commands::GetItems nothing;
  *nothing.mutable_header()->mutable_document() = *board;
  EXPECT_FALSE(ipc::send_command(client, nothing));
  const ipc::RequestTally expected = {{"kiapi.board.commands.GetNets", 1},
                                      {"kiapi.common.commands.GetItems", 2},
                                      {"kiapi.common.commands.GetOpenDocuments", 1}};
  EXPECT_EQ(ipc::requests_between_for_testing(before, ipc::requests_sent_for_testing()), expected);
}

// The ids of the board's tracks, as KiCad lists them.
std::vector<std::string> track_ids(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board) {
  std::vector<std::string> out;
  auto items = ipc::get_items(client, board, {ipc::object_type::track});
  if (items)
    for (const auto& item : *items) out.push_back(item_id(item));
  return out;
}

TEST_P(KicadRequests, ATrackIsChangedInPlaceByOneUpdateWhoseAnswerIsWhatKicadHolds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
  ASSERT_NE(e.editor, nullptr) << e.why;
  ipc::IpcClient client(e.editor->address(), "", "tolvane-kicad-test");
  auto board = ipc::bind_live_board(client, e.board);
  ASSERT_TRUE(board) << board.error().describe();
  auto code = ipc::find_net_by_name(client, *board, "+5V");
  ASSERT_TRUE(code) << code.error().describe();
  auto made = ipc::create_items(client, *board,
                                {ipc::pack_track(ipc::track_segment_message("+5V", *code, "F.Cu", 0.25, 600, 10, 604, 10))});
  ASSERT_TRUE(made) << made.error().describe();
  ASSERT_EQ(made->size(), 1u);
  const std::string id = item_id((*made)[0]);
  ASSERT_FALSE(id.empty());
  const std::size_t tracks = track_ids(client, *board).size();

  // Another layer, end and width, sent under the track's own id.
  bt::Track changed = ipc::track_segment_message("+5V", *code, "B.Cu", 0.4, 600, 10, 607, 12);
  changed.mutable_id()->set_value(id);
  auto answer = ipc::update_and_return_items(client, *board, {ipc::pack_track(changed)});
  ASSERT_TRUE(answer) << answer.error().describe();
  ASSERT_EQ(answer->size(), 1u);
  bt::Track replied;
  ASSERT_TRUE((*answer)[0].UnpackTo(&replied));
  EXPECT_EQ(replied.id().value(), id);
  EXPECT_EQ(replied.layer(), bt::BL_B_Cu);
  EXPECT_EQ(replied.end().x_nm(), ipc::mm_to_nm(607));
  EXPECT_EQ(replied.end().y_nm(), ipc::mm_to_nm(12));
  EXPECT_EQ(replied.width().value_nm(), ipc::mm_to_nm(0.4));
  EXPECT_EQ(replied.net().name(), "+5V");

  // What KiCad then lists is that answer: the one track, changed, no other made.
  auto items = ipc::get_items(client, *board, {ipc::object_type::track});
  ASSERT_TRUE(items) << items.error().describe();
  EXPECT_EQ(items->size(), tracks);
  auto held = std::find_if(items->begin(), items->end(), [&](const auto& item) { return item_id(item) == id; });
  ASSERT_NE(held, items->end()) << "KiCad no longer holds the track";
  bt::Track listed;
  ASSERT_TRUE(held->UnpackTo(&listed));
  EXPECT_EQ(listed.SerializeAsString(), replied.SerializeAsString());

  ASSERT_TRUE(ipc::delete_items(client, *board, {id}));
  const auto after = track_ids(client, *board);
  EXPECT_EQ(std::count(after.begin(), after.end(), id), 0);
}

// An update sent as a track under another item's id changes nothing, and
// KiCad says so only in its answer: it reports success and answers with the
// item it holds, here the via as it was. So the answer, compared with what
// was sent, is what proves a track changed.
TEST_P(KicadRequests, ATrackUpdateUnderAViasIdLeavesTheViaAndKicadsAnswerHoldsTheVia) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
  ASSERT_NE(e.editor, nullptr) << e.why;
  ipc::IpcClient client(e.editor->address(), "", "tolvane-kicad-test");
  auto board = ipc::bind_live_board(client, e.board);
  ASSERT_TRUE(board) << board.error().describe();
  auto code = ipc::find_net_by_name(client, *board, "+5V");
  ASSERT_TRUE(code) << code.error().describe();
  bt::Via via = ipc::via_message("+5V", *code, 600, 30, 0.4, 0.8);
  via.set_is_free(true);
  auto made = ipc::create_items(client, *board, {ipc::pack_via(via)});
  ASSERT_TRUE(made) << made.error().describe();
  ASSERT_EQ(made->size(), 1u);
  const std::string id = item_id((*made)[0]);
  ASSERT_FALSE(id.empty());

  bt::Track track = ipc::track_segment_message("+5V", *code, "F.Cu", 0.25, 600, 30, 604, 30);
  track.mutable_id()->set_value(id);
  auto answer = ipc::update_and_return_items(client, *board, {ipc::pack_track(track)});
  ASSERT_TRUE(answer) << answer.error().describe();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ(ipc::any_type_name((*answer)[0]), ipc::message_names::via);
  EXPECT_EQ(item_id((*answer)[0]), id);

  auto vias = ipc::get_items(client, *board, {ipc::object_type::via});
  ASSERT_TRUE(vias) << vias.error().describe();
  auto held = std::find_if(vias->begin(), vias->end(), [&](const auto& item) { return item_id(item) == id; });
  ASSERT_NE(held, vias->end()) << "the via is gone";
  bt::Via still;
  ASSERT_TRUE(held->UnpackTo(&still));
  EXPECT_EQ(still.position().x_nm(), ipc::mm_to_nm(600));
  EXPECT_EQ(still.position().y_nm(), ipc::mm_to_nm(30));
  EXPECT_EQ(held->value(), (*answer)[0].value()) << "KiCad answered with another state of the via";
  const auto tracks = track_ids(client, *board);
  EXPECT_EQ(std::count(tracks.begin(), tracks.end(), id), 0);
  ASSERT_TRUE(ipc::delete_items(client, *board, {id}));
}

// The item classes a board's extents are measured over, with the message
// KiCad answers each with.
const std::map<std::int32_t, std::string_view>& measured_classes() {
  static const std::map<std::int32_t, std::string_view> classes = {
      {ipc::object_type::footprint, ipc::message_names::footprint},
      {ipc::object_type::graphic_shape, ipc::message_names::shape},
      {ipc::object_type::text, ipc::message_names::text},
      {ipc::object_type::text_box, ipc::message_names::text_box},
      {ipc::object_type::track, ipc::message_names::track},
      {ipc::object_type::arc, ipc::message_names::arc},
      {ipc::object_type::via, ipc::message_names::via},
      {ipc::object_type::zone, ipc::message_names::zone},
      {ipc::object_type::dimension, ipc::message_names::dimension},
      {ipc::object_type::barcode, ipc::message_names::barcode},
      {ipc::object_type::reference_image, ipc::message_names::reference_image}};
  return classes;
}

TEST_P(KicadRequests, OneGetItemsOfEveryClassHoldsWhatEachClassAnswersAlone) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
  ASSERT_NE(e.editor, nullptr) << e.why;
  ipc::IpcClient client(e.editor->address(), "", "tolvane-kicad-test");
  auto board = ipc::bind_live_board(client, e.board);
  ASSERT_TRUE(board) << board.error().describe();

  // Each class asked alone: its items, or KiCad's refusal of the class.
  std::multiset<std::pair<std::string, std::string>> alone;  // (message, id)
  std::set<std::string> refused;
  std::vector<std::int32_t> types;
  for (const auto& [type, message] : measured_classes()) {
    types.push_back(type);
    auto items = ipc::get_items_of_type(client, *board, type);
    if (!items) {
      const auto* status = items.error().find<ipc::ApiStatusError>();
      ASSERT_NE(status, nullptr) << message << ": " << items.error().describe();
      EXPECT_EQ(status->code, kiapi::common::AS_BAD_REQUEST) << message << ": " << items.error().describe();
      refused.insert(std::string(message));
      continue;
    }
    for (const auto& item : *items) {
      EXPECT_EQ(ipc::any_type_name(item), message);
      alone.emplace(std::string(ipc::any_type_name(item)), item_id(item));
    }
  }
  ASSERT_GT(alone.size(), 8000u) << "the board's items were not listed";

  // All of them at once: the same items, each under its own message; a class
  // KiCad refuses alone is left out, not refused with the rest.
  auto together = ipc::get_items(client, *board, types);
  ASSERT_TRUE(together) << together.error().describe();
  std::multiset<std::pair<std::string, std::string>> at_once;
  for (const auto& item : *together) {
    EXPECT_FALSE(refused.contains(std::string(ipc::any_type_name(item)))) << ipc::any_type_name(item);
    at_once.emplace(std::string(ipc::any_type_name(item)), item_id(item));
  }
  EXPECT_EQ(at_once, alone);
}

INSTANTIATE_TEST_SUITE_P(Versions, KicadRequests, TOLVANE_KICAD_VERSIONS);

}  // namespace
