// The contract between the agent and each scan-and-fix plug-in library.
//
// Both sides are built by the same compiler against the same standard library, so the
// virtual table below and std::wstring passed by value mean the same thing on each side.
// The layout is fixed: word 0 is the pointer to the virtual table, word 1 is the
// completion callback and word 2 its context, both written directly by the agent before
// every Start. Do not add a virtual destructor (it would take table slots) or any other
// data member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class EngineMode : std::int32_t {
    Scan = 0,
    Fix = 1,
};

// Called by an engine, on any thread, with the context that was stored beside the callback
// when the operation started and the packet text of its result.
using EngineCompletionFn = void (*)(void* context, std::wstring result);

class PluginEngine {
public:
    // Slot 0: the name under which the agent files this engine.
    virtual std::wstring GetName() = 0;
    // Slot 1: begins a scan (argument unused, " ") or a fix of the problem given as packet text.
    virtual void Start(EngineMode mode, std::wstring argument) = 0;
    // Slot 2: abandons the current operation; no completion follows for it.
    virtual void Cancel() = 0;
    // Slot 3: ends the engine; called once, while its library is still loaded.
    virtual void Release() = 0;

    // Word 1. Written by the agent before every Start; read by the engine when it completes.
    EngineCompletionFn EngineCompletionCallback = nullptr;
    // Word 2. Written by the agent together with word 1; the engine hands it back unchanged as
    // the callback's first argument, so the agent finds whoever started the operation.
    void* EngineCompletionContext = nullptr;

protected:
    PluginEngine() = default;
    // Only Release ends an engine; the agent never deletes one.
    ~PluginEngine() = default;
};

static_assert(sizeof(EngineMode) == 4, "EngineMode is passed as a 32-bit integer");
static_assert(sizeof(PluginEngine) == 3 * sizeof(void*), "engine object is three words");

// Every plug-in library exports this function (undecorated, cdecl).
using GetPluginEngineFn = PluginEngine* (*)();
inline constexpr char kGetPluginEngineExport[] = "GetPluginEngine";
