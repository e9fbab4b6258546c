#pragma once
// Carries out a read plan on one connection: one multi-variable read per planned telegram, and
// for each request the bytes, or the error text, that reading it alone with a single-area read
// gives (timers and counters: the first byte of each cell).
//
// An item the PLC refuses may stand for several requests read together; its requests are then
// read again, each on its own item, so that only those at fault fail. A request whose refused
// part was only a piece of it is read again whole by a single-area read, so that its outcome is
// exactly that read's.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "s7/client.h"
#include "s7/area_read.h"
#include "s7/read_plan.h"
#include "s7/telegram_batch.h"

namespace s7 {

struct RequestOutcome {
  base::Bytes data;   // `size` bytes, zero where nothing was read
  std::string error;  // empty on success
};

enum class PackedReadStatus {
  kOk,                // every request has its outcome
  kConnectionLost,    // the exchange failed: the connection is gone (error text as a read gives it)
  kMultiReadRefused,  // the PLC refused a multi-variable telegram as a whole: read item by item
};

struct PackedReadResult {
  PackedReadStatus status = PackedReadStatus::kOk;
  base::Error err;                        // the failure when status is not kOk
  std::vector<RequestOutcome> outcomes;   // one per request, in request order, when kOk
};

// A plan with the request of each of its telegrams, made once and read with again and again.
struct PackedProgram {
  ReadPlan plan;
  std::vector<base::Bytes> requests;  // one per planned telegram
  base::Error err;                    // a telegram that cannot be built: the read fails as refused
};
PackedProgram MakePackedProgram(ReadPlan plan);

// One packed read in rounds: the planned telegrams; then the refused items' ranges again, whole
// items packed; then the requests read alone (the singles, and those refused in pieces).
class PackedRead final : public TelegramBatch {
 public:
  // The program must have been made from `requests` at the PDU the read goes out with; both
  // must outlive the read.
  PackedRead(std::span<const ReadRequest> requests, const PackedProgram& program);

  std::span<const base::Bytes> NextRound() override;
  bool Wanted(std::size_t i) const override;
  void Take(std::size_t i, SendResult answer) override;

  // The outcome, once NextRound has come back empty.
  PackedReadResult& Result() { return result_; }

 private:
  // A request read on its own with the single-area read of its area.
  struct AloneRead {
    std::size_t request = 0;
    AreaReadPlan plan;
    base::Bytes cells;  // timers and counters: what the telegrams carry
    base::Error err;
  };
  enum class Stage { kPlanned, kParts, kAlone, kDone };

  void startTelegrams(const std::vector<PlannedTelegram>& telegrams);
  void takeTelegram(std::size_t i, const SendResult& answer);
  void startAlone();
  void finishAlone();
  void fail(PackedReadStatus status, base::Error err);

  std::span<const ReadRequest> requests_;
  const PackedProgram& program_;
  Stage stage_ = Stage::kPlanned;
  PackedReadResult result_;
  std::vector<std::optional<std::string>> failures_;  // the first refusal of a piece of each request
  std::vector<int> pieces_;                           // items each request is read by
  std::vector<PlannedItem> parts_;                    // refused items' ranges, to be read one by one
  std::vector<PlannedTelegram> partTelegrams_;
  const std::vector<PlannedTelegram>* telegrams_ = nullptr;  // those of the round under way
  std::vector<std::vector<S7DataItem>> items_;        // per telegram of the round, what it reads into
  std::vector<base::Bytes> requestsOfRound_;          // the round's requests where not the program's
  std::vector<AloneRead> alone_;
  std::vector<std::pair<std::size_t, std::size_t>> chunkOf_;  // per request of the round: alone read, chunk
};

// `plan` must have been made from `requests` for this client's pduLength().
PackedReadResult ReadPacked(client& c, std::span<const ReadRequest> requests, const ReadPlan& plan);

}  // namespace s7
