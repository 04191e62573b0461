// The layer's thread-locals live in the static TLS space that the loader
// keeps for shared libraries (the initial-exec model) rather than in blocks
// allocated per thread on first use, the default for a library loaded with
// dlopen. So a thread's first last-error or id costs no allocation, and no
// block of an ended thread is freed later on another thread: glibc does that
// when it reuses the thread's stack, an order ThreadSanitizer cannot see.
// They are a few bytes, well inside the space the loader keeps.
#pragma once

#define VO_STATIC_TLS __attribute__((tls_model("initial-exec")))
