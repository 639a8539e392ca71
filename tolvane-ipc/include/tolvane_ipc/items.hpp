// Item commands (GetItems, CreateItems, UpdateItems, DeleteItems) and the
// bounding-box command. Each call that sends anything is one exchange; the
// mutating ones open no commit of their own. Items stay opaque Any values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiapi/common/types.pb.h"
#include "tolvane_ipc/client.hpp"

namespace tolvane::ipc {

// KiCadObjectType numbers used with GetItems.
namespace object_type {
inline constexpr std::int32_t footprint = 1;
inline constexpr std::int32_t pad = 2;
inline constexpr std::int32_t graphic_shape = 3;
inline constexpr std::int32_t reference_image = 4;
inline constexpr std::int32_t generator = 6;
inline constexpr std::int32_t text = 7;
inline constexpr std::int32_t text_box = 8;
inline constexpr std::int32_t table = 9;
inline constexpr std::int32_t track = 11;
inline constexpr std::int32_t via = 12;
inline constexpr std::int32_t arc = 13;
inline constexpr std::int32_t dimension = 15;
inline constexpr std::int32_t zone = 16;
inline constexpr std::int32_t barcode = 52;
}  // namespace object_type

// The ItemStatusCode name of a per-item result code ("ISC_UNKNOWN" for any
// code this build does not know).
std::string item_status_name(int code);

Result<std::vector<AnyItem>> get_items(const IpcClient& client, DocumentSpecifier document,
                                       const std::vector<std::int32_t>& types);
Result<std::vector<AnyItem>> get_items_of_type(const IpcClient& client, DocumentSpecifier document,
                                               std::int32_t type);
// The created items KiCad reports, in response order.
Result<std::vector<AnyItem>> create_items(const IpcClient& client, DocumentSpecifier document,
                                          std::vector<AnyItem> items);
Status update_items(const IpcClient& client, DocumentSpecifier document, std::vector<AnyItem> items);
// The same update, giving each item as KiCad holds it after the update (its
// reply carries the item's new state), in request order.
Result<std::vector<AnyItem>> update_and_return_items(const IpcClient& client, DocumentSpecifier document,
                                                     std::vector<AnyItem> items);
Status delete_items(const IpcClient& client, DocumentSpecifier document,
                    std::vector<std::string> identifiers);
// The same deletion; true when KiCad answered with a result for each item
// (KiCad 10 does, and every one was IDS_OK), false when its answer carries no
// per-item results (KiCad 9's), so that only a read can tell what it holds.
Result<bool> delete_and_report_items(const IpcClient& client, DocumentSpecifier document,
                                     std::vector<std::string> identifiers);

// What a deletion is known to have left on the board.
struct ProvenDeletion {
  // The deleted items KiCad still holds, in the order asked.
  std::vector<std::string> still_held;
  // Set when KiCad accepted the deletion but the read that was to prove it
  // failed: the deletion may stand, and `still_held` is empty.
  std::optional<Error> unconfirmed;
};
// Deletes the items and proves the deletion. KiCad 10 answers with each
// item's outcome once it is gone, and that answer is the proof; KiCad 9
// answers with none, so only the items deleted are then asked for, by
// identifier (`items_held_among`), never a list of every item of their kind.
// Fails when KiCad refused the deletion itself.
Result<ProvenDeletion> delete_and_prove_items(const IpcClient& client, DocumentSpecifier document,
                                              std::vector<std::string> identifiers);
// The items among `identifiers` that KiCad holds, in the order asked. KiCad
// answers a request for boxes with the box of each item it holds and leaves
// out any it does not, so this asks of those items alone.
Result<std::vector<std::string>> items_held_among(const IpcClient& client, DocumentSpecifier document,
                                                  const std::vector<std::string>& identifiers);

// KiCad's own boxes of the given items, keyed (and ordered) by identifier.
Result<std::map<std::string, kiapi::common::types::Box2>> get_bounding_box(
    const IpcClient& client, DocumentSpecifier document, const std::vector<std::string>& identifiers);

}  // namespace tolvane::ipc
