// One trampoline per OpenSSL function the program imports (tls_library.h):
// each jumps through its slot, which starts at a stub of its own that
// loads the library, fills every slot and jumps through the slot again.
#include "net/tls_library.h"

        .section .note.GNU-stack,"",@progbits

// The stub keeps the integer argument registers and %al (a variadic call's
// count of vector registers), not the vector registers: no listed function
// may take an argument that travels there (tls_library.cpp checks each).
// Seven pushes after the return address leave the stack 16-byte aligned at
// the call.
.macro quorvel_tls_trampoline name
        .text
        .globl \name
        .hidden \name
        .type \name, @function
        .p2align 4
\name:
        endbr64
        jmp *quorvel_tls_slot_\name(%rip)
        .size \name, . - \name

        .type quorvel_tls_stub_\name, @function
        .p2align 4
quorvel_tls_stub_\name:
        endbr64
        push %rdi
        push %rsi
        push %rdx
        push %rcx
        push %r8
        push %r9
        push %rax
        call quorvel_tls_resolve
        pop %rax
        pop %r9
        pop %r8
        pop %rcx
        pop %rdx
        pop %rsi
        pop %rdi
        jmp *quorvel_tls_slot_\name(%rip)
        .size quorvel_tls_stub_\name, . - quorvel_tls_stub_\name
.endm

.macro quorvel_tls_slot name
quorvel_tls_slot_\name:
        .quad quorvel_tls_stub_\name
.endm

#define QUORVEL_TLS_TRAMPOLINE(name) quorvel_tls_trampoline name;
QUORVEL_TLS_FUNCTIONS(QUORVEL_TLS_TRAMPOLINE)

        .data
        .p2align 3
        .globl quorvel_tls_slots
        .hidden quorvel_tls_slots
        .type quorvel_tls_slots, @object
quorvel_tls_slots:
#define QUORVEL_TLS_SLOT(name) quorvel_tls_slot name;
QUORVEL_TLS_FUNCTIONS(QUORVEL_TLS_SLOT)
        .size quorvel_tls_slots, . - quorvel_tls_slots

// With -fcf-protection every object says it is ready for indirect-branch
// tracking and shadow stacks; the linker keeps the marking only if this one
// says so too.
#ifdef __CET__
        .section .note.gnu.property, "a"
        .p2align 3
        .long 4
        .long 16
        .long 5
        .asciz "GNU"
        .long 0xc0000002
        .long 4
        .long __CET__
        .p2align 3
#endif
