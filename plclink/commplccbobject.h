#pragma once

// The class behind the commPlcCB interface, its class factory, and the per-thread shared
// state: every object created on one thread works on that thread's one LinkEngine, and
// creating an object re-creates it (all ports closed, all station lists emptied).

#include "plclink/commplccb.h"

namespace plclink {

class LinkEngine;

// The class id that DllGetClassObject answers to.
inline constexpr char kClassId[] = "{c41e7a09-8d26-4f53-a1b7-5e09d3f28c64}";
inline constexpr char kDescription[] = "Oltan PLC DLL (Advise)";

// A new object on the calling thread, holding one reference.
platform::ComPtr<commPlcCB> createComponent();

// The class factory (a process-wide object; its references do not count).
platform::ClassFactory &classFactory();

// True when no object is alive and no factory lock is held.
bool canUnloadNow();

// The calling thread's engine, nullptr while the thread has no object.
LinkEngine *threadEngine();

} // namespace plclink
