// Linked into the targets of the afl++ build only (fuzz/afl.sh).
//
// afl-g++'s assembler instrumentation keeps a coverage pointer per object file. The first time
// instrumented code runs without a shared pointer set, it maps the coverage map itself and starts
// a fork server of its own; when that happens in a static initializer, before main, that fork
// server wins, and it knows nothing of persistent mode: it waits for the target to exit while the
// target stops itself after each input, so the campaign's first input already times out. The
// runtime linked beside it (with the driver's persistent loop) maps the coverage map in an early
// constructor (priority 3); handing that map on as the shared pointer right after, before any
// ordinary static initializer, makes every object file record into it and leaves the fork server
// to the runtime.
//
// The constructor is written in assembly: afl-as leaves inline assembly alone, while a C++
// function would be instrumented at its entry and start that fork server itself. This file holds
// no other code, so no instrumentation (and no per-object pointer) is added to it.
asm(R"(
  .text
  .p2align 4
  .type corvantis_share_coverage_map, @function
corvantis_share_coverage_map:
  movq __afl_area_ptr@GOTPCREL(%rip), %rax
  movq (%rax), %rax
  movq __afl_global_area_ptr@GOTPCREL(%rip), %rdx
  movq %rax, (%rdx)
  ret
  .size corvantis_share_coverage_map, .-corvantis_share_coverage_map
  .section .init_array.00101, "aw"
  .p2align 3
  .quad corvantis_share_coverage_map
  .text
)");
