// A shared library whose functions lie at known places, for the symbolicator tests: an exported
// function, a static one and a hidden one right after it (which the dynamic symbol table alone
// names after the exported one), a C++ function in a namespace, a function template, and a
// function with another
// inlined into it. Each reports its own address, a return address inside it and the source line
// of that call.
#pragma once

struct SymbolicatorFixtureFrame {
  const void* function;       // the function's first instruction
  const void* returnAddress;  // the return address of a call made from inside it
  int line;                   // the source line of that call
};

struct SymbolicatorFixtureInlined {
  SymbolicatorFixtureFrame outer;  // the call site line is the line of the inlined call
  int innerLine;                   // the line of the call inside the inlined function
};

extern "C" {
SymbolicatorFixtureFrame symbolicator_fixture_exported(void);
SymbolicatorFixtureFrame symbolicator_fixture_static(void);
SymbolicatorFixtureFrame symbolicator_fixture_hidden(void);
SymbolicatorFixtureFrame symbolicator_fixture_cpp(void);
SymbolicatorFixtureFrame symbolicator_fixture_template(void);
SymbolicatorFixtureInlined symbolicator_fixture_inlined(void);
// The return address of a call through the procedure linkage table (to an exported function of
// the fixture itself, which calls from inside the library reach through its PLT entry).
const void* symbolicator_fixture_plt_call(void);
const void* symbolicator_fixture_plt_callee(void);
// Two exported names for one static function.
const void* symbolicator_fixture_alias_b(void);
const void* symbolicator_fixture_alias_a(void);
}
