// Crash-time code: async-signal-safe, no allocation, no locks, fixed-size state on the stack.
#include "FRCrash/Recording/Tools/FRUnwindExpression.h"

#include "FRCrash/Recording/Tools/FRDwarf.h"

using namespace frdwarf;

namespace frunwind {

namespace {

// Depth of the fixed value stack: PUSH makes the evaluation fail instead of writing past 16
// values.
constexpr int kExpressionStack = 16;
// Counts executed operations, branch targets included, so a DW_OP_bra or DW_OP_skip loop ends in
// false instead of spinning.
constexpr int kMaxOperations = 256;

}  // namespace

// Reads the ULEB128 length at block, then runs one operation at a time until the stream reaches
// the block's end. Every operand read goes through s, and a failed read clears s.ok. For example,
// a block of length 2 holding DW_OP_breg7 with SLEB offset 8 gives register 7's value plus 8,
// provided bit 7 of registers->known is set.
bool evaluate(Reader* code, Reader* stack, uintptr_t block, const FRUnwindRegisters* registers,
              bool pushCFA, uint64_t cfa, uint64_t* result) {
  Stream s = {code, block, true};
  uint64_t length = takeULEB(&s);
  if (!s.ok) return false;
  // The loop runs while the position is below end, and the final check accepts only a position
  // exactly at end, so an operand or jump that overruns the block fails.
  uintptr_t end = s.position + length;
  uint64_t values[kExpressionStack];
  int depth = 0;
  // For a register's rule the CFA is the first value, as if pushed before the block's first
  // operation.
  if (pushCFA) values[depth++] = cfa;
// The bare if returns false on underflow; the empty do-while swallows the semicolon after NEED(n).
#define NEED(n)                  \
  if (depth < (n)) return false; \
  do {                           \
  } while (0)
// The value is taken into pushed before the depth check, so an operand read inside v happens
// exactly once and in stream order.
#define PUSH(v)                                  \
  do {                                           \
    uint64_t pushed = (v);                       \
    if (depth >= kExpressionStack) return false; \
    values[depth++] = pushed;                    \
  } while (0)
  for (int n = 0; s.position < end; n++) {
    if (n >= kMaxOperations) return false;
    uint8_t op = take<uint8_t>(&s);
    if (!s.ok) return false;
    // A literal pushes its distance from DW_OP_lit0: DW_OP_lit5 pushes 5.
    if (op >= DW_OP_lit0 && op <= DW_OP_lit31) {
      PUSH(uint64_t(op - DW_OP_lit0));
      continue;
    }
    if (op >= DW_OP_reg0 && op <= DW_OP_reg31) {  // the register's value
      unsigned reg = op - DW_OP_reg0;
      // known is a bitmask of the registers whose values are valid; an unknown register or one
      // beyond the table fails rather than pushing garbage.
      if (reg >= FRUW_REGISTER_COUNT || !(registers->known & (1u << reg))) return false;
      PUSH(registers->value[reg]);
      continue;
    }
    if (op >= DW_OP_breg0 && op <= DW_OP_breg31) {  // the register's value plus an offset
      unsigned reg = op - DW_OP_breg0;
      // The offset is consumed before the register check, so the stream stays aligned; the
      // addition wraps as unsigned, e.g. 0x1000 with offset -16 gives 0xff0.
      int64_t offset = takeSLEB(&s);
      if (reg >= FRUW_REGISTER_COUNT || !(registers->known & (1u << reg))) return false;
      PUSH(registers->value[reg] + uint64_t(offset));
      continue;
    }
    switch (op) {
      case DW_OP_addr:
        PUSH(take<uint64_t>(&s));
        break;
      case DW_OP_deref: {
        NEED(1);
        uint64_t value;
        // Replaces the address on top with the value read there through the stack reader.
        if (!readValue(stack, uintptr_t(values[depth - 1]), &value)) return false;
        values[depth - 1] = value;
        break;
      }
      case DW_OP_const1u:
        PUSH(take<uint8_t>(&s));
        break;
      case DW_OP_const1s:
        // Signed constants are sign-extended: DW_OP_const1s with byte 0xff pushes all ones, i.e.
        // -1.
        PUSH(uint64_t(int64_t(take<int8_t>(&s))));
        break;
      case DW_OP_const2u:
        PUSH(take<uint16_t>(&s));
        break;
      case DW_OP_const2s:
        PUSH(uint64_t(int64_t(take<int16_t>(&s))));
        break;
      case DW_OP_const4u:
        PUSH(take<uint32_t>(&s));
        break;
      case DW_OP_const4s:
        PUSH(uint64_t(int64_t(take<int32_t>(&s))));
        break;
      case DW_OP_const8u:
      case DW_OP_const8s:
        PUSH(take<uint64_t>(&s));
        break;
      case DW_OP_constu:
        PUSH(takeULEB(&s));
        break;
      case DW_OP_consts:
        PUSH(uint64_t(takeSLEB(&s)));
        break;
      case DW_OP_dup:
        NEED(1);
        PUSH(values[depth - 1]);
        break;
      case DW_OP_drop:
        NEED(1);
        depth--;
        break;
      case DW_OP_over:
        NEED(2);
        PUSH(values[depth - 2]);
        break;
      case DW_OP_pick: {
        uint8_t index = take<uint8_t>(&s);
        // Index 0 is the top, making pick 0 a dup; NEED(index + 1) makes sure the picked entry
        // exists.
        NEED(index + 1);
        PUSH(values[depth - 1 - index]);
        break;
      }
      case DW_OP_swap: {
        NEED(2);
        uint64_t t = values[depth - 1];
        values[depth - 1] = values[depth - 2];
        values[depth - 2] = t;
        break;
      }
      // Stack a b c, with c on top, becomes c a b.
      case DW_OP_rot: {
        NEED(3);
        uint64_t top = values[depth - 1];
        values[depth - 1] = values[depth - 2];
        values[depth - 2] = values[depth - 3];
        values[depth - 3] = top;
        break;
      }
      case DW_OP_abs:
        NEED(1);
        // Negation is two's complement on the unsigned value, so INT64_MIN stays INT64_MIN.
        values[depth - 1] = int64_t(values[depth - 1]) < 0 ? -values[depth - 1] : values[depth - 1];
        break;
      case DW_OP_neg:
        NEED(1);
        values[depth - 1] = -values[depth - 1];
        break;
      case DW_OP_not:
        NEED(1);
        values[depth - 1] = ~values[depth - 1];
        break;
      case DW_OP_plus_uconst:
        NEED(1);
        values[depth - 1] += takeULEB(&s);
        break;
      case DW_OP_and:
      case DW_OP_div:
      case DW_OP_minus:
      case DW_OP_mod:
      case DW_OP_mul:
      case DW_OP_or:
      case DW_OP_plus:
      case DW_OP_shl:
      case DW_OP_shr:
      case DW_OP_shra:
      case DW_OP_xor:
      case DW_OP_eq:
      case DW_OP_ge:
      case DW_OP_gt:
      case DW_OP_le:
      case DW_OP_lt:
      case DW_OP_ne: {
        NEED(2);
        // b is the top and a the entry below; the result replaces a, so 10 3 DW_OP_minus leaves 7.
        uint64_t b = values[--depth];
        uint64_t a = values[depth - 1];
        uint64_t r = 0;
        switch (op) {
          case DW_OP_and:
            r = a & b;
            break;
          case DW_OP_div:
            // Signed division; dividing by zero or INT64_MIN by -1 is undefined in C++, so both
            // fail instead.
            if (b == 0 || (int64_t(b) == -1 && int64_t(a) == INT64_MIN)) return false;
            r = uint64_t(int64_t(a) / int64_t(b));
            break;
          case DW_OP_minus:
            r = a - b;
            break;
          case DW_OP_mod:
            if (b == 0) return false;
            // Remainder is taken on the unsigned values.
            r = a % b;
            break;
          case DW_OP_mul:
            r = a * b;
            break;
          case DW_OP_or:
            r = a | b;
            break;
          case DW_OP_plus:
            r = a + b;
            break;
          case DW_OP_shl:
            // Shifting a 64-bit value by 64 or more is undefined in C++: logical shifts give 0,
            // and the arithmetic shift fills with the sign bit.
            r = b >= 64 ? 0 : a << b;
            break;
          case DW_OP_shr:
            r = b >= 64 ? 0 : a >> b;
            break;
          case DW_OP_shra:
            r = uint64_t(int64_t(a) >> (b >= 64 ? 63 : b));
            break;
          case DW_OP_xor:
            r = a ^ b;
            break;
          case DW_OP_eq:
            // Comparisons push 1 or 0; the ordering tests compare as signed, equality bitwise.
            r = a == b;
            break;
          case DW_OP_ge:
            r = int64_t(a) >= int64_t(b);
            break;
          case DW_OP_gt:
            r = int64_t(a) > int64_t(b);
            break;
          case DW_OP_le:
            r = int64_t(a) <= int64_t(b);
            break;
          case DW_OP_lt:
            r = int64_t(a) < int64_t(b);
            break;
          case DW_OP_ne:
            r = a != b;
            break;
        }
        values[depth - 1] = r;
        break;
      }
      case DW_OP_bra: {
        // The offset counts from the position after its own two bytes; it is read before NEED, so
        // the operand is consumed either way.
        int16_t offset = take<int16_t>(&s);
        NEED(1);
        // The branch is taken when the popped value is nonzero.
        if (values[--depth] != 0) s.position += offset;
        break;
      }
      case DW_OP_skip:
        s.position += take<int16_t>(&s);
        break;
      case DW_OP_regx: {
        uint64_t reg = takeULEB(&s);
        if (reg >= FRUW_REGISTER_COUNT || !(registers->known & (1u << reg))) return false;
        PUSH(registers->value[reg]);
        break;
      }
      case DW_OP_bregx: {
        uint64_t reg = takeULEB(&s);
        int64_t offset = takeSLEB(&s);
        if (reg >= FRUW_REGISTER_COUNT || !(registers->known & (1u << reg))) return false;
        PUSH(registers->value[reg] + uint64_t(offset));
        break;
      }
      case DW_OP_deref_size: {
        uint8_t size = take<uint8_t>(&s);
        NEED(1);
        // Only sizes 1 to 8 fit the zeroed 64-bit value; readBytes fills its first size bytes and
        // the rest stay zero.
        if (size == 0 || size > 8) return false;
        uint64_t value = 0;
        if (!readBytes(stack, uintptr_t(values[depth - 1]), &value, size)) return false;
        values[depth - 1] = value;
        break;
      }
      case DW_OP_nop:
        break;
      default:
        return false;
    }
    // Catches an operand read that failed inside the operation just run, e.g. the ULEB of
    // DW_OP_plus_uconst.
    if (!s.ok) return false;
  }
#undef NEED
#undef PUSH
  // An empty stack has no result to give.
  if (depth == 0 || s.position != end) return false;
  *result = values[depth - 1];
  return true;
}

}  // namespace frunwind
