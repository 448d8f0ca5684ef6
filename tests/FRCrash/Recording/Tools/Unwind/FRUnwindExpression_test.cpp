// The expression evaluator on its own: hand-made blocks over known registers and memory, the forms
// the tables use (the PLT's CFA, a saved register's address) and the blocks it must refuse.
#include "FRCrash/Recording/Tools/FRUnwindExpression.h"

#include <gtest/gtest.h>

#include <vector>

#include "FRCrash/Recording/Tools/FRDwarf.h"

using namespace frdwarf;

namespace {

struct Case {
  const char* what;
  std::vector<uint8_t> operations;  // the block without its length
  bool pushCFA;
  bool ok;
  uint64_t result;
};

constexpr uint64_t kRSP = 0x7ffd0000;
constexpr uint64_t kCFA = 0x7ffd0100;
uint64_t g_word = 0x1122334455667788;

FRUnwindRegisters registers() {
  FRUnwindRegisters r = {};
  r.value[FRUW_RSP] = kRSP;
  r.value[FRUW_RIP] = 0x40100b;
  r.value[3] = uint64_t(&g_word);  // rbx points at a word in memory
  r.known = (1u << FRUW_RSP) | (1u << FRUW_RIP) | (1u << 3);
  return r;
}

bool run(const Case& c, uint64_t* result) {
  std::vector<uint8_t> block;
  block.push_back(uint8_t(c.operations.size()));  // ULEB128 length: the cases stay below 128
  block.insert(block.end(), c.operations.begin(), c.operations.end());
  block.resize(block.size() + 8);  // an operand cut short by the length still reads our bytes
  frunwind::Reader code;
  frunwind::Reader stack;
  frunwind::readerInit(&code);
  frunwind::readerInit(&stack);
  FRUnwindRegisters r = registers();
  return frunwind::evaluate(&code, &stack, uintptr_t(block.data()), &r, c.pushCFA, kCFA, result);
}

uint8_t u8(int v) {
  return uint8_t(v);
}

uint8_t lit(int n) {
  return uint8_t(DW_OP_lit0 + n);
}

}  // namespace

TEST(FRUnwindExpression, EvaluatesTheFormsTheTablesUseAndRefusesWhatItCannotTrust) {
  const uint8_t past = u8(DW_OP_breg0 + FRUW_RIP);
  const Case cases[] = {
      // The PLT's CFA: rsp + 8, plus 8 more once the instruction address is 11 or more bytes into
      // its 16-byte slot.
      {"PLT CFA",
       {u8(DW_OP_breg0 + FRUW_RSP), 8, past, 0, lit(15), DW_OP_and, lit(11), DW_OP_ge, lit(3),
        DW_OP_shl, DW_OP_plus},
       false,
       true,
       kRSP + 16},
      {"register's address from the CFA", {lit(8), DW_OP_minus}, true, true, kCFA - 8},
      {"deref", {u8(DW_OP_breg0 + 3), 0, DW_OP_deref}, false, true, g_word},
      {"deref_size 2", {u8(DW_OP_breg0 + 3), 0, DW_OP_deref_size, 2}, false, true, 0x7788},
      {"constants and stack operations",
       {DW_OP_const1s, 0xff, DW_OP_const2u, 0x34, 0x12, DW_OP_swap, DW_OP_drop, DW_OP_dup,
        DW_OP_plus, DW_OP_plus_uconst, 1},
       false,
       true,
       0x2469},
      {"signed division and comparison",
       {DW_OP_consts, 0x79 /* -7 */, lit(2), DW_OP_div, DW_OP_lit0, lit(3), DW_OP_minus, DW_OP_eq},
       false,
       true,
       1},
      {"branch taken skips the push", {lit(1), lit(1), DW_OP_bra, 1, 0, lit(5)}, false, true, 1},
      {"regx of a known register", {DW_OP_regx, FRUW_RSP}, false, true, kRSP},
      {"empty block", {}, false, false, 0},
      {"unknown register", {u8(DW_OP_breg0 + 0), 0}, false, false, 0},
      {"register beyond the table", {DW_OP_bregx, 40, 0}, false, false, 0},
      {"stack underflow", {DW_OP_plus}, false, false, 0},
      {"division by zero", {lit(1), DW_OP_lit0, DW_OP_div}, false, false, 0},
      {"modulo by zero", {lit(1), DW_OP_lit0, DW_OP_mod}, false, false, 0},
      {"unknown operation", {lit(1), 0x01}, false, false, 0},
      {"unreadable memory", {DW_OP_lit0, DW_OP_deref}, false, false, 0},
      {"deref_size beyond a word", {lit(8), DW_OP_deref_size, 9}, false, false, 0},
      {"a loop ends at the operation limit", {DW_OP_skip, 0xfd, 0xff}, false, false, 0},
      {"operand runs past the block", {DW_OP_const4u, 1, 2}, false, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t result = 0;
    bool ok = run(c, &result);
    EXPECT_EQ(c.ok, ok) << c.what;
    if (c.ok && ok) {
      EXPECT_EQ(c.result, result) << c.what << std::hex << " got 0x" << result;
    }
  }
}
