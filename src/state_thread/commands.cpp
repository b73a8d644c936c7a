/*
 * Converts tracking commands to and from the wire format and renders them as text for debugging.
 * encode_command writes the command's index in the variant and then its fields, and decode_command
 * reads that index and rebuilds the command by reading the fields in the same order. The format
 * carries no field names, so the two functions must change together. The small helpers for
 * fingerprints and line tables follow the same pairing, and debug_string is independent of the
 * wire and covers the commands that cannot be sent as well.
 */
#include "state_thread/commands.h"

#include <sstream>

namespace vantelo::state_thread {

namespace wire = memtrack::wire;

namespace {

// The line table format this build's interpreter writes; the table bytes
// travel without it, since parent and children run the same build.
constexpr memtrack::LinetableFormat build_linetable_format() {
#if defined(VANTELO_PYTHON_MINOR) && VANTELO_PYTHON_MINOR >= 11
  return memtrack::LinetableFormat::Locations;
#elif defined(VANTELO_PYTHON_MINOR) && VANTELO_PYTHON_MINOR == 10
  return memtrack::LinetableFormat::Ranges;
#else
  // This is also the choice when the version macro is not defined.
  return memtrack::LinetableFormat::Lnotab;
#endif
}

// Only quotes and backslashes are escaped, so a"b becomes "a\"b". Line breaks and other control
// characters pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string fp_text(const CallstackFingerprint& f) {
  return "CallstackFingerprint { hash1: " + std::to_string(f.hash1) + ", hash2: " + std::to_string(f.hash2) + " }";
}

std::string pid_text(ProcessUid p) { return "ProcessUid(" + std::to_string(p.value) + ")"; }

// The calls are printed in stored order with commas between them, and an empty stack gives
// "Callstack { calls: [] }".
std::string callstack_text(const Callstack& c) {
  std::ostringstream o;
  o << "Callstack { calls: [";
  bool first = true;
  for (const auto& call : c.calls()) {
    if (!first) o << ", ";
    first = false;
    o << "CallSiteId { function: FunctionId(" << call.function.as_u64() << "), line_number: ";
    // A call site holds either a line number or a bytecode index, so the kind is tested before the
    // matching getter is called. The label in the output tells which one it was.
    if (call.line_number.is_line_number()) {
      o << "LineNumber(" << call.line_number.get_line_number() << ")";
    } else {
      o << "BytecodeIndex(" << call.line_number.get_bytecode_index() << ")";
    }
    o << " }";
  }
  o << "] }";
  return o.str();
}

}  // namespace

// The two hashes are written in the order in which decode_fingerprint reads them. Swapping them on
// one side only would produce a different fingerprint without any error.
void encode(const CallstackFingerprint& f, wire::Encoder& e) { e.u64(f.hash1).u64(f.hash2); }
CallstackFingerprint decode_fingerprint(wire::Decoder& d) {
  CallstackFingerprint f;
  f.hash1 = d.u64();
  f.hash2 = d.u64();
  return f;
}

void encode(const Linetable& l, wire::Encoder& e) { e.bytes(l.table).i32(l.function_line_number); }
Linetable decode_linetable(wire::Decoder& d) {
  Linetable l;
  l.table = d.bytes();
  l.function_line_number = d.i32();
  // The format is not on the wire, so it is set here from the build to tell later readers how to
  // interpret the table.
  l.format = build_linetable_format();
  return l;
}

// The commands that cannot be sent are refused before anything is written, so an error leaves the
// encoder as it was.
util::Status encode_command(const TrackingCommandEnum& command, wire::Encoder& e) {
  if (std::holds_alternative<DumpCommand>(command)) {
    return util::Error::of("the enum variant TrackingCommandEnum::DumpCommand cannot be serialized");
  }
  if (std::holds_alternative<GetCurrentAllocatedMemoryCommand>(command)) {
    return util::Error::of(
        "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
  }
  if (std::holds_alternative<ProcessExitedCommand>(command)) {
    return util::Error::of("the enum variant TrackingCommandEnum::ProcessExitedCommand cannot be serialized");
  }
  if (std::holds_alternative<CheckpointCommand>(command)) {
    return util::Error::of("the enum variant TrackingCommandEnum::CheckpointCommand cannot be serialized");
  }
  // The index is the alternative's position in TrackingCommandEnum and must match the case numbers
  // in decode_command. Reordering the alternatives therefore changes the wire format.
  e.variant(static_cast<uint32_t>(command.index()));
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Each branch writes the fields in the order in which decode_command reads them.
        // ResetCommand has no branch because its index is the whole message, and a new command
        // with fields would also send only its index until it gets a branch here.
        if constexpr (std::is_same_v<T, AddAllocationCommand> || std::is_same_v<T, AddMmapCommand>) {
          e.value(c.pid);
          encode(c.callstack_fingerprint, e);
          e.u64(c.address).u64(c.size);
        } else if constexpr (std::is_same_v<T, RemoveAllocationCommand>) {
          e.value(c.pid).u64(c.address);
        } else if constexpr (std::is_same_v<T, RemoveMmapCommand>) {
          // Unlike the removal of an allocation, this also sends a size.
          e.value(c.pid).u64(c.address).u64(c.size);
        } else if constexpr (std::is_same_v<T, RegisterFunctionCommand>) {
          e.value(c.id).str(c.filename).str(c.function);
          encode(c.linetable, e);
        } else if constexpr (std::is_same_v<T, RegisterCallstackCommand>) {
          encode(c.fingerprint, e);
          e.value(c.callstack);
        } else if constexpr (std::is_same_v<T, Noop>) {
          e.u64(c.value);
        } else if constexpr (std::is_same_v<T, ReallocStartCommand>) {
          e.value(c.pid).u64(c.token).u64(c.address);
        } else if constexpr (std::is_same_v<T, ReallocFailedCommand>) {
          e.value(c.pid).u64(c.token);
        }
      },
      command);
  return util::ok_status();
}

std::optional<TrackingCommandEnum> decode_command(wire::Decoder& d) {
  // Ten kinds can arrive, numbered 0 to 9. The commands that encode_command refuses have no case
  // here.
  const uint32_t index = d.variant(10, "TrackingCommandEnum");
  if (!d.ok()) return std::nullopt;
  TrackingCommandEnum out;
  switch (index) {
    // Adding an allocation and adding a mapping have the same layout, so they share the reads and
    // differ only in the type that is built.
    case 0:
    case 2: {
      ProcessUid pid = d.value<ProcessUid>();
      CallstackFingerprint f = decode_fingerprint(d);
      uint64_t address = d.u64();
      uint64_t size = d.u64();
      if (index == 0) {
        out = AddAllocationCommand{pid, f, address, size};
      } else {
        out = AddMmapCommand{pid, f, address, size};
      }
      break;
    }
    case 1: {
      ProcessUid pid = d.value<ProcessUid>();
      // The decoder consumes its input in order, so the pid is read in a statement of its own
      // before the address. Values read inside the braces are evaluated from left to right.
      out = RemoveAllocationCommand{pid, d.u64()};
      break;
    }
    case 3: {
      ProcessUid pid = d.value<ProcessUid>();
      uint64_t address = d.u64();
      out = RemoveMmapCommand{pid, address, d.u64()};
      break;
    }
    case 4: {
      FunctionId id = d.value<FunctionId>();
      std::string filename = d.str();
      std::string function = d.str();
      // The line table comes last on the wire, after both strings, and is therefore decoded as the
      // last member.
      out = RegisterFunctionCommand{id, std::move(filename), std::move(function), decode_linetable(d)};
      break;
    }
    case 5: {
      CallstackFingerprint f = decode_fingerprint(d);
      out = RegisterCallstackCommand{f, d.value<Callstack>()};
      break;
    }
    case 6:
      out = ResetCommand{};
      break;
    case 7:
      out = Noop{d.u64()};
      break;
    case 8: {
      ProcessUid pid = d.value<ProcessUid>();
      uint64_t token = d.u64();
      out = ReallocStartCommand{pid, token, d.u64()};
      break;
    }
    case 9: {
      ProcessUid pid = d.value<ProcessUid>();
      out = ReallocFailedCommand{pid, d.u64()};
      break;
    }
    default:
      return std::nullopt;
  }
  // One check covers all the field reads above, so a message that ends too early gives no result
  // instead of a partly filled command. Bytes left over after the command are not examined here,
  // which leaves them to the caller.
  if (!d.ok()) return std::nullopt;
  return out;
}

// The name appears twice, once for the variant alternative and once for the struct inside it: a
// Noop with value 5 gives "Noop(Noop { value: 5 })".
std::string debug_string(const TrackingCommandEnum& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AddAllocationCommand> || std::is_same_v<T, AddMmapCommand>) {
          // Both types have the same fields, so one branch prints them and only the name differs.
          const char* name = std::is_same_v<T, AddAllocationCommand> ? "AddAllocationCommand" : "AddMmapCommand";
          return std::string(name) + "(" + name + " { pid: " + pid_text(c.pid) +
                 ", callstack_fingerprint: " + fp_text(c.callstack_fingerprint) +
                 ", address: " + std::to_string(c.address) + ", size: " + std::to_string(c.size) + " })";
        } else if constexpr (std::is_same_v<T, RemoveAllocationCommand>) {
          return "RemoveAllocationCommand(RemoveAllocationCommand { pid: " + pid_text(c.pid) +
                 ", address: " + std::to_string(c.address) + " })";
        } else if constexpr (std::is_same_v<T, RemoveMmapCommand>) {
          return "RemoveMmapCommand(RemoveMmapCommand { pid: " + pid_text(c.pid) +
                 ", address: " + std::to_string(c.address) + ", size: " + std::to_string(c.size) + " })";
        } else if constexpr (std::is_same_v<T, RegisterFunctionCommand>) {
          // The line table is shown by its size, such as "[12 bytes]", which keeps the text short
          // for large functions.
          return "RegisterFunctionCommand(RegisterFunctionCommand { id: FunctionId(" + std::to_string(c.id.as_u64()) +
                 "), filename: " + quoted(c.filename) + ", function: " + quoted(c.function) +
                 ", linetable: Linetable { table: [" + std::to_string(c.linetable.table.size()) +
                 " bytes], function_line_number: " + std::to_string(c.linetable.function_line_number) + " } })";
        } else if constexpr (std::is_same_v<T, RegisterCallstackCommand>) {
          return "RegisterCallstackCommand(RegisterCallstackCommand { fingerprint: " + fp_text(c.fingerprint) +
                 ", callstack: " + callstack_text(c.callstack) + " })";
        } else if constexpr (std::is_same_v<T, ResetCommand>) {
          return "ResetCommand(ResetCommand)";
        } else if constexpr (std::is_same_v<T, Noop>) {
          return "Noop(Noop { value: " + std::to_string(c.value) + " })";
        } else if constexpr (std::is_same_v<T, ReallocStartCommand>) {
          return "ReallocStartCommand(ReallocStartCommand { pid: " + pid_text(c.pid) +
                 ", token: " + std::to_string(c.token) + ", address: " + std::to_string(c.address) + " })";
        } else if constexpr (std::is_same_v<T, ReallocFailedCommand>) {
          return "ReallocFailedCommand(ReallocFailedCommand { pid: " + pid_text(c.pid) +
                 ", token: " + std::to_string(c.token) + " })";
        } else if constexpr (std::is_same_v<T, DumpCommand>) {
          // The two dots stand for fields that are left out of the text.
          return "DumpCommand(DumpCommand { .. })";
        } else if constexpr (std::is_same_v<T, ProcessExitedCommand>) {
          return "ProcessExitedCommand(ProcessExitedCommand { pid: " + pid_text(c.pid) + " })";
        } else if constexpr (std::is_same_v<T, CheckpointCommand>) {
          return "CheckpointCommand(CheckpointCommand)";
        } else {
          // Reached by elimination, so a new command would be printed under this name until it
          // gets its own branch above.
          return "GetCurrentAllocatedMemoryCommand(GetCurrentAllocatedMemoryCommand { .. })";
        }
      },
      command);
}

}  // namespace vantelo::state_thread
