// A short name of a request record for the library's diagnostics: "event
// 'level_done' #12", "batch of 30 events", "session start". Never holds the
// secret, a signature or event arguments. Called by whichever thread owns
// the record.
#pragma once

#include <string>

namespace nuvari {

class QueueItem;

std::string describeRecord(const QueueItem& record);

}  // namespace nuvari
