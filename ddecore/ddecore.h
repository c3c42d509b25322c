#pragma once

// libddecore: one data-exchange server (service "ddecoreer") run on behalf of a host program.
// The host names topics and items and posts values; the library answers every client itself
// and hands back only pokes, through the poke callback.
//
// A host loads the library by these export names (QLibrary::resolve or dlsym) and calls them
// all from the thread that runs its Qt event loop: SetupDDE once, then the add, remove and
// post calls in any order, UninitializeDDE once at the end. Strings are zero-terminated narrow
// strings. Topic and item handles are owned by the library, never 0 for a live record, and
// stay unique for the life of the process, so a handle kept after its record was removed
// never designates another one.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(DDECORE_BUILDING)
#define DDECORE_EXPORT __attribute__((visibility("default")))
#else
#define DDECORE_EXPORT
#endif

// Called inside the poke transaction, after the item already serves the poked value's text.
// The result says what becomes of the poke:
//   DDECORE_POKE_SERVE (0)  accepted; the item serves the poked value's text;
//   above 0                 accepted; the item serves its former text until the host posts a
//                           value (a host that writes the value elsewhere first);
//   below 0                 refused; the item serves its former text and the client is
//                           answered DDE_FNOTPROCESSED.
typedef int32_t (*DdePokeCallback)(uint32_t hTopic, uint32_t hItem, int32_t value);
#define DDECORE_POKE_SERVE 0
#define DDECORE_POKE_HOLD 1
#define DDECORE_POKE_REFUSE (-1)
// Stored by SetupDDE and never called (requests are answered from the library's own text).
typedef int32_t (*DdeValueCallback)(uint32_t hTopic, uint32_t hItem);

// Starts the server. Returns the transport instance identifier; 0 when hostInstance is 0, the
// transport cannot start, or the service cannot be registered (another server holds it, or
// the runtime folder is not the user's own), with the reason written to the log (stderr).
// A second call returns the identifier held so far.
DDECORE_EXPORT uint32_t SetupDDE(uint32_t hostInstance, DdeValueCallback reserved,
                                 DdePokeCallback poke);
// Withdraws the service, ends every conversation and frees every topic and item. Non-zero
// when the transport shut down cleanly.
DDECORE_EXPORT int32_t UninitializeDDE(void);
// The handle of the topic of that name (case-insensitive), created with its items
// "TopicItemList" and "Formats" when new; 0 when it cannot be created.
DDECORE_EXPORT uint32_t AddTopicDDE(const char *topic);
// 1 when the topic was removed (its clients disconnected first), 0 when there is none.
DDECORE_EXPORT int32_t RemoveTopicDDE(const char *topic);
// The handle of the item (its topic created when missing); an existing item keeps its value.
// 0 when it cannot be created.
DDECORE_EXPORT uint32_t AddItemDDE(const char *topic, const char *item);
// 1 when the item was removed, 0 when the topic or the item does not exist.
DDECORE_EXPORT int32_t RemoveItemDDE(const char *topic, const char *item);
// Makes the item serve the decimal text of `value` and sends it to advise clients, unless the
// value equals the last one posted (an item that serves no text yet takes any value, 0 too).
// A handle of no live item is ignored.
DDECORE_EXPORT void PostAdviseDDE(uint32_t hItem, int32_t value);

#ifdef __cplusplus
}
#endif
