// The purchase ledger on a real file: what a reopened ledger holds after
// adds and settles, torn and corrupt lines, the bounded memory of settled
// purchases, rewriting, and a file it cannot write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/purchase_ledger.h"
#include "support/sandbox.h"

namespace nuvari::testing {
namespace {

// The fields other than id and name are constant, so two calls with the same arguments build equal
// purchases. Tests rely on this to settle or look up a purchase by building it again.
TransactionInfo purchase(const std::string& id, const std::string& name = "__iapauto__") {
  TransactionInfo t;
  t.transactionName = name;
  t.transactionIdentifier = id;
  t.transactionDate = "2023-11-14 22:13:20 +0000";
  t.transactionReceipt = "cmVj";
  t.productIdentifier = "gems";
  return t;
}

class PurchaseLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("nuvari-ledger");
    path_ = dir_ + "/purchases";
  }
  void TearDown() override { removeTree(dir_); }

  std::vector<std::string> pendingIds(const PurchaseLedger& l) {
    std::vector<std::string> ids;
    for (const TransactionInfo& t : l.pending()) ids.push_back(t.transactionIdentifier);
    return ids;
  }
  void appendRaw(const std::string& bytes) { std::ofstream(path_, std::ios::app | std::ios::binary) << bytes; }
  size_t fileSize() { return std::filesystem::file_size(path_); }

  std::string dir_;
  std::string path_;
};

TEST_F(PurchaseLedgerTest, AReopenedLedgerHoldsWhatWasAddedAndNotSettled) {
  {
    // The inner scope destroys this ledger before the next one opens, so whatever the reopened
    // ledger knows came from the file.
    PurchaseLedger l(path_);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "no file until something is added";
    l.add(purchase("1"));
    l.add(purchase("2"));
    l.add(purchase("2"));  // known: not added twice
    l.add(purchase("3", "__iap__"));
    l.settle(purchase("2").key());
    EXPECT_TRUE(l.durable());
  }
  PurchaseLedger reopened(path_);
  EXPECT_EQ(pendingIds(reopened), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(reopened.knows(purchase("2").key())) << "settled purchases are remembered";
  EXPECT_FALSE(reopened.knows(purchase("2", "__iap__").key())) << "the name is part of the key";
  EXPECT_EQ(reopened.pending().at(1).transactionName, "__iap__");
}

TEST_F(PurchaseLedgerTest, TornAndCorruptLinesAreSkipped) {
  {
    PurchaseLedger l(path_);
    l.add(purchase("1"));
    l.add(purchase("2"));
  }
  // Corrupt one byte of the first line's JSON, then a kill in mid-write.
  {
    // Opening for both in and out keeps the content, where out alone would truncate the file. One
    // byte is replaced in place, so the line keeps its length and the second record still starts
    // where it did.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('#');
  }
  // No newline ends these bytes, so a record appended straight after them would become part of the
  // broken line.
  appendRaw("0badc0de {\"add\":{\"name\":\"__iap");
  {
    PurchaseLedger l(path_);
    EXPECT_EQ(pendingIds(l), (std::vector<std::string>{"2"}));
    l.add(purchase("3"));  // must not be swallowed by the torn tail
  }
  PurchaseLedger again(path_);
  EXPECT_EQ(pendingIds(again), (std::vector<std::string>{"2", "3"}));
}

TEST_F(PurchaseLedgerTest, SettledPurchasesAreRememberedBoundedAndTheFileStaysSmall) {
  // Ids run from 0 to n - 1. Remembering the last kRememberedSettled of them forgets 0 to 1499 and
  // makes 1500 the oldest one still known, which is the boundary checked below.
  const size_t n = PurchaseLedger::kRememberedSettled + 1500;
  {
    PurchaseLedger l(path_);
    for (size_t i = 0; i < n; ++i) {
      l.add(purchase(std::to_string(i)));
      l.settle(purchase(std::to_string(i)).key());
    }
    l.add(purchase("open"));
  }
  PurchaseLedger l(path_);
  EXPECT_EQ(pendingIds(l), (std::vector<std::string>{"open"}));
  EXPECT_FALSE(l.knows(purchase("0").key()));
  EXPECT_TRUE(l.knows(purchase(std::to_string(n - 1)).key()));
  EXPECT_TRUE(l.knows(purchase(std::to_string(n - PurchaseLedger::kRememberedSettled)).key()));
  // With at least 1500 purchases, this limit leaves under 44 bytes for each add and settle
  // together, so a file that kept every line would hardly fit.
  EXPECT_LT(fileSize(), 64u * 1024u) << "rewritten as it grows";
}

TEST_F(PurchaseLedgerTest, AFileItCannotWriteKeepsTheLedgerInMemory) {
  PurchaseLedger l(dir_ + "/missing-directory/purchases");
  l.add(purchase("1"));
  EXPECT_FALSE(l.durable());
  EXPECT_EQ(pendingIds(l), (std::vector<std::string>{"1"}));
  l.settle(purchase("1").key());
  EXPECT_TRUE(l.pending().empty());
  EXPECT_TRUE(l.knows(purchase("1").key()));
}

TEST_F(PurchaseLedgerTest, ForeignBytesGiveAnEmptyLedger) {
  // The array starts with a zero byte, so the string is built with an explicit length; the - 1
  // leaves out the literal's own terminator. The last line has the shape of a record: eight
  // digits, a space and JSON.
  static constexpr char kForeign[] = "\x00\xff garbage\nno checksum here\n\n12345678 {}\n";
  appendRaw(std::string(kForeign, sizeof kForeign - 1));
  PurchaseLedger l(path_);
  EXPECT_TRUE(l.pending().empty());
  l.add(purchase("1"));
  // The first ledger is still open here, so the second one finds the purchase only if add() has
  // already written it out.
  EXPECT_EQ(pendingIds(PurchaseLedger(path_)), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace nuvari::testing
