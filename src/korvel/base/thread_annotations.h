// The lock that guards a member, written in code rather than only in a
// comment. Under clang the macro is the thread-safety attribute, so its
// argument is checked as an expression (a misspelt or missing lock does not
// compile); clang's analysis itself (-Wthread-safety) is not turned on,
// since std::mutex, PoisonMutex and rt::AsyncMutex are not annotated as
// capabilities and their guards are not scoped capabilities. Under other
// compilers it expands to nothing.
#pragma once

#if defined(__clang__)
#define KORVEL_GUARDED_BY(lock) __attribute__((guarded_by(lock)))
#else
#define KORVEL_GUARDED_BY(lock)
#endif
