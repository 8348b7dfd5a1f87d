// Marks the app-facing API. The shared library is built with hidden
// visibility, so only what carries this mark is exported from it.
#pragma once

#define NUVARI_EXPORT __attribute__((visibility("default")))
