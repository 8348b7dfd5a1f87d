/*
 * Picks a record's label by testing its dynamic type against each known class in turn, then
 * appends the event index when the record carries one. An item of none of these classes is called
 * "record".
 */
#include "requests/record_description.h"

#include "requests/zp_batch_event.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_event.h"
#include "requests/zp_gdpr_event.h"
#include "requests/zp_session.h"

namespace nuvari {

std::string describeRecord(const QueueItem& item) {
  std::string out;
  // The batch test must come first: ZPBatchEvent derives from ZPEvent, so the next test would
  // match a batch too and label it as a single event.
  if (const auto* batch = dynamic_cast<const ZPBatchEvent*>(&item)) {
    const size_t n = batch->events() ? batch->events()->size() : 0;
    out = "batch of " + std::to_string(n) + " event" + (n == 1 ? "" : "s");
  } else if (const auto* event = dynamic_cast<const ZPEvent*>(&item)) {
    out = "event '" + event->name() + "'";
  } else if (dynamic_cast<const ZPSession*>(&item)) {
    out = "session start";
  } else if (const auto* gdpr = dynamic_cast<const ZPGDPREvent*>(&item)) {
    out = "consent '" + gdpr->op() + "'";
  } else if (dynamic_cast<const ZPCustomUserIdEvent*>(&item)) {
    out = "custom user id";
  } else {
    out = "record";
  }
  if (const auto* record = dynamic_cast<const ZPSAPI*>(&item); record && record->eventIndex()) {
    out += " #" + std::to_string(*record->eventIndex());
  }
  return out;
}

}  // namespace nuvari
