/*
 * Sends KiCad requests that read, create, update, delete and measure items, and turns each reply
 * into a Result that fails when the reply does not fit the request. Each request names its
 * document in the header. For reads, creations, updates and deletions the request-wide status is
 * checked before the per-item results are read. Callers that do not need the returned detail have
 * thin wrappers that drop it. Deletion can end without per-item results, and a bounding-box query
 * then finds which items are still there. No state is kept between calls.
 */
#include "tolvane_ipc/items.hpp"

#include <set>
#include <unordered_set>

#include "tolvane_platform/text.hpp"

namespace tolvane::ipc {
namespace {

namespace cmd = kiapi::common::commands;
namespace types = kiapi::common::types;

// Used for error text only: check_request_status has already returned for IRS_OK, so a code
// without a case here is still a failure.
std::string request_status_name(int status) {
  switch (status) {
    case 2: return "IRS_DOCUMENT_NOT_FOUND";
    case 3: return "IRS_FIELD_MASK_INVALID";
    default: return "IRS_UNKNOWN";
  }
}

std::string deletion_status_name(int status) {
  switch (status) {
    case 2: return "IDS_NONEXISTENT";
    case 3: return "IDS_IMMUTABLE";
    default: return "IDS_UNKNOWN";
  }
}

// Keep this list in step with the failure names in item_status_name: create_items counts a code
// that is neither ISC_OK nor listed here as a success when an item comes with it.
bool is_known_failure(int code) { return code == 2 || code == 3 || code == 4 || code == 5 || code == 7; }

// Judges the request as a whole, not its items. Status 3 with "item update" gives "KiCad item
// update request failed with IRS_FIELD_MASK_INVALID".
Status check_request_status(int status, std::string_view operation) {
  if (status == types::IRS_OK) return ok();
  return fail("KiCad " + std::string(operation) + " request failed with " + request_status_name(status));
}

void set_header(types::ItemHeader* header, DocumentSpecifier document) {
  *header->mutable_document() = std::move(document);
}

}  // namespace

std::string item_status_name(int code) {
  switch (code) {
    case 1: return "ISC_OK";
    case 2: return "ISC_INVALID_TYPE";
    case 3: return "ISC_EXISTING";
    case 4: return "ISC_NONEXISTENT";
    case 5: return "ISC_IMMUTABLE";
    case 7: return "ISC_INVALID_DATA";
    default: return "ISC_UNKNOWN";
  }
}

Result<std::vector<AnyItem>> get_items(const IpcClient& client, DocumentSpecifier document,
                                       const std::vector<std::int32_t>& kinds) {
  cmd::GetItems request;
  set_header(request.mutable_header(), std::move(document));
  for (auto t : kinds) request.add_types(static_cast<types::KiCadObjectType>(t));
  TOLVANE_ASSIGN_OR_RETURN(auto reply, send_command(client, request));
  // A successful send with no reply body means no items, not an error. The test must precede the
  // dereference below.
  if (!reply) return std::vector<AnyItem>{};
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, decode_any<cmd::GetItemsResponse>(*reply));
  TOLVANE_TRY(check_request_status(decoded.status(), "item retrieval"));
  // The decoded reply is local and about to be dropped, so its items are moved out instead of
  // copied.
  auto& items = *decoded.mutable_items();
  return std::vector<AnyItem>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

Result<std::vector<AnyItem>> get_items_of_type(const IpcClient& client, DocumentSpecifier document,
                                               std::int32_t type) {
  return get_items(client, std::move(document), {type});
}

// All or nothing for the caller: one item short fails the whole call, and nothing here removes the
// items KiCad did create. Three requested with codes 1, 3 and 1, the second without a message,
// fail with "KiCad created 2 of 3 requested items: item 1: ISC_EXISTING (no error message)". Item
// numbers count from 0 in reply order.
Result<std::vector<AnyItem>> create_items(const IpcClient& client, DocumentSpecifier document,
                                          std::vector<AnyItem> items) {
  if (items.empty()) return std::vector<AnyItem>{};
  const std::size_t n = items.size();
  cmd::CreateItems request;
  set_header(request.mutable_header(), std::move(document));
  for (auto& item : items) *request.add_items() = std::move(item);
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, request_reply<cmd::CreateItemsResponse>(client, request));
  TOLVANE_TRY(check_request_status(decoded.status(), "item creation"));
  // At least one item was requested by this point, so an empty list cannot be a success; it gets
  // its own message because there are no per-item problems to quote.
  if (decoded.created_items().empty()) {
    return fail("KiCad created no items: the CreateItems response carried no items at all (" +
                std::to_string(n) + " requested)");
  }
  std::size_t created = 0;
  std::vector<AnyItem> out;
  std::vector<std::string> problems;
  for (int i = 0; i < decoded.created_items_size(); ++i) {
    const auto& result = decoded.created_items(i);
    auto problem = [&](const std::string& name, const std::string& message) {
      problems.push_back("item " + std::to_string(i) + ": " + name + " (" +
                         (message.empty() ? std::string("no error message") : message) + ")");
    };
    // Without a status, the presence of the item decides whether it was created.
    if (!result.has_status()) {
      if (result.has_item()) {
        ++created;
        out.push_back(result.item());
      } else {
        problem("ISC_UNKNOWN", "");
      }
      continue;
    }
    const int code = result.status().code();
    if (code == cmd::ISC_OK) {
      ++created;
      // An OK result may carry no item. It still counts as created, so the returned vector can be
      // shorter than the request and must not be matched to it by index.
      if (result.has_item()) out.push_back(result.item());
    } else if (is_known_failure(code)) {
      problem(item_status_name(code), result.status().error_message());
    } else if (result.has_item()) {
      // KiCad reports some successful creations with an unset code.
      ++created;
      out.push_back(result.item());
    } else {
      problem("ISC_UNKNOWN", result.status().error_message());
    }
  }
  // The count is compared with the request, not with the reply's length, so a reply listing too
  // few results fails even when each one is OK. The problem list is then empty, hence the test
  // before it is joined.
  if (created == n) return out;
  std::string message = "KiCad created " + std::to_string(created) + " of " + std::to_string(n) +
                        " requested items";
  if (!problems.empty()) message += ": " + text::joined(problems, "; ");
  return fail(message);
}

Status update_items(const IpcClient& client, DocumentSpecifier document, std::vector<AnyItem> items) {
  TOLVANE_TRY(update_and_return_items(client, std::move(document), std::move(items)));
  return ok();
}

// Stricter than create_items: a missing status or any code but ISC_OK fails the call at the first
// such result, and the items gathered so far are discarded. On success the vector has one entry
// per requested item.
Result<std::vector<AnyItem>> update_and_return_items(const IpcClient& client, DocumentSpecifier document,
                                                     std::vector<AnyItem> items) {
  if (items.empty()) return std::vector<AnyItem>{};
  const std::size_t n = items.size();
  cmd::UpdateItems request;
  set_header(request.mutable_header(), std::move(document));
  for (auto& item : items) *request.add_items() = std::move(item);
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, request_reply<cmd::UpdateItemsResponse>(client, request));
  TOLVANE_TRY(check_request_status(decoded.status(), "item update"));
  if (static_cast<std::size_t>(decoded.updated_items_size()) != n) {
    return fail("KiCad returned " + std::to_string(decoded.updated_items_size()) +
                " update results for " + std::to_string(n) + " requested items");
  }
  std::vector<AnyItem> out;
  out.reserve(n);
  for (const auto& result : decoded.updated_items()) {
    if (!result.has_status()) return fail("KiCad returned an update result without item status");
    if (result.status().code() == cmd::ISC_OK) {
      // Pushed without a has_item test: protobuf returns a default message for an unset field, so
      // the entry count still matches the request.
      out.push_back(result.item());
      continue;
    }
    return fail("KiCad item update failed: " + result.status().error_message() + " (" +
                item_status_name(result.status().code()) + ")");
  }
  return out;
}

// Drops the bool, so ok() also covers a reply that listed no deletion results. Callers who must
// tell the two apart need delete_and_report_items or delete_and_prove_items.
Status delete_items(const IpcClient& client, DocumentSpecifier document,
                    std::vector<std::string> identifiers) {
  TOLVANE_TRY(delete_and_report_items(client, std::move(document), std::move(identifiers)));
  return ok();
}

// True means that each identifier was reported deleted, or that none was given. False means that
// KiCad accepted the request but listed no results, so the outcome is unknown. Anything else is a
// failure.
Result<bool> delete_and_report_items(const IpcClient& client, DocumentSpecifier document,
                                     std::vector<std::string> identifiers) {
  if (identifiers.empty()) return true;
  // Serves both the duplicate check and the matching of results below. It must be filled before
  // the identifiers are moved into the request.
  std::unordered_set<std::string> pending(identifiers.begin(), identifiers.end());
  if (pending.size() < identifiers.size()) return fail("delete request contains duplicate item identifiers");
  const std::size_t n = identifiers.size();
  cmd::DeleteItems request;
  set_header(request.mutable_header(), std::move(document));
  for (auto& id : identifiers) request.add_item_ids()->set_value(std::move(id));
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, request_reply<cmd::DeleteItemsResponse>(client, request));
  TOLVANE_TRY(check_request_status(decoded.status(), "item deletion"));
  if (decoded.deleted_items().empty()) return false;
  if (static_cast<std::size_t>(decoded.deleted_items_size()) != n) {
    return fail("KiCad returned " + std::to_string(decoded.deleted_items_size()) +
                " deletion results for " + std::to_string(n) + " requested items");
  }
  for (const auto& result : decoded.deleted_items()) {
    if (!result.has_id()) return fail("KiCad returned a deletion result without an item identifier");
    const std::string& id = result.id().value();
    // Erasing makes each identifier usable once. For a request of A and B, a reply of A and A has
    // the right count but fails here on the second A.
    if (pending.erase(id) == 0) return fail("KiCad returned a deletion result for unexpected item '" + id + "'");
    if (result.status() != cmd::IDS_OK)
      return fail("KiCad failed to delete item '" + id + "': " + deletion_status_name(result.status()));
  }
  return true;
}

// Asks KiCad what it still holds only when the deletion reply listed nothing. An untouched
// ProvenDeletion therefore means that the deletion was reported, or that the follow-up query found
// none of the items. If that query itself fails, the call still succeeds and carries the error in
// unconfirmed.
Result<ProvenDeletion> delete_and_prove_items(const IpcClient& client, DocumentSpecifier document,
                                              std::vector<std::string> identifiers) {
  // The identifiers are moved into the deletion call, so the follow-up query needs its own copy.
  // The document is passed by copy there for the same reason.
  const std::vector<std::string> asked = identifiers;
  TOLVANE_ASSIGN_OR_RETURN(auto reported, delete_and_report_items(client, document, std::move(identifiers)));
  ProvenDeletion out;
  if (reported) return out;
  auto held = items_held_among(client, std::move(document), asked);
  if (!held)
    out.unconfirmed = held.error();
  else
    out.still_held = std::move(*held);
  return out;
}

namespace {

// KiCad's boxes of the items named, each item's own (BBM_ITEM_ONLY); KiCad
// leaves out the items it does not hold.
Result<cmd::GetBoundingBoxResponse> item_bounding_boxes(const IpcClient& client, DocumentSpecifier document,
                                                        const std::vector<std::string>& identifiers) {
  cmd::GetBoundingBox request;
  set_header(request.mutable_header(), std::move(document));
  for (const auto& id : identifiers) request.add_items()->set_value(id);
  request.set_mode(cmd::BBM_ITEM_ONLY);
  return request_reply<cmd::GetBoundingBoxResponse>(client, request);
}

}  // namespace

// Uses the bounding-box query as an existence test: an item that gets an answer is held, and the
// boxes themselves are only counted.
Result<std::vector<std::string>> items_held_among(const IpcClient& client, DocumentSpecifier document,
                                                  const std::vector<std::string>& identifiers) {
  std::vector<std::string> out;
  if (identifiers.empty()) return out;
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, item_bounding_boxes(client, std::move(document), identifiers));
  if (decoded.boxes_size() != decoded.items_size())
    return fail("KiCad answered " + std::to_string(decoded.items_size()) + " items with " +
                std::to_string(decoded.boxes_size()) + " boxes");
  std::unordered_set<std::string> answered;
  const std::unordered_set<std::string> asked(identifiers.begin(), identifiers.end());
  for (const auto& id : decoded.items()) {
    if (!asked.contains(id.value())) return fail("KiCad answered for item '" + id.value() + "', which was not asked for");
    answered.insert(id.value());
  }
  // Walking the request instead of the reply keeps the caller's order: asking for C, A, B and
  // getting answers for B and C returns C, B.
  for (const auto& id : identifiers)
    if (answered.contains(id)) out.push_back(id);
  return out;
}

// Unlike items_held_among, this needs a box for each identifier, so an item KiCad does not hold
// fails the call.
Result<std::map<std::string, types::Box2>> get_bounding_box(const IpcClient& client, DocumentSpecifier document,
                                                            const std::vector<std::string>& identifiers) {
  std::set<std::string> requested(identifiers.begin(), identifiers.end());
  if (requested.size() < identifiers.size()) return fail("duplicate bounding-box request IDs");
  std::map<std::string, types::Box2> out;
  if (identifiers.empty()) return out;
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, item_bounding_boxes(client, std::move(document), identifiers));
  const auto n = static_cast<int>(identifiers.size());
  // Items and boxes are paired by position, so both counts must match before either list is
  // indexed.
  if (decoded.items_size() != n || decoded.boxes_size() != n)
    return fail("incomplete native bounding-box response");
  for (int i = 0; i < n; ++i) {
    const std::string& id = decoded.items(i).value();
    const auto& box = decoded.boxes(i);
    if (!requested.contains(id)) return fail("unexpected bounding-box ID " + id);
    if (!box.has_size()) return fail("bounding box missing size");
    // Zero width or height is accepted; only negative sizes are rejected.
    if (!box.has_position() || box.size().x_nm() < 0 || box.size().y_nm() < 0)
      return fail("invalid native bounding box");
    // With n distinct identifiers asked for and n answers, refusing strangers and repeats ensures
    // that the map covers the whole request.
    if (!out.emplace(id, box).second) return fail("duplicate native bounding-box ID");
  }
  return out;
}

}  // namespace tolvane::ipc
