#pragma once
// The descriptors of the program's protobuf messages (payment requests, the plug-ins' device and
// fusion messages, and protobuf's own descriptor.proto), added to protobuf's generated pool when
// a command starts its work rather than by each generated file's static initialiser, which every
// command, `version` included, would pay for. scripts/defer_descriptors.cmake rewrites the
// generated files to call defer_descriptors instead; the program links protobuf's descriptor.pb.o
// without its initialiser (CMakeLists.txt, zelvar_deferred_descriptor).

namespace google::protobuf::internal {
struct DescriptorTable;
}

namespace zelvar {

// Called by the generated files' static initialisers: keeps the table, allocating nothing.
bool defer_descriptors(const google::protobuf::internal::DescriptorTable* table);

// Adds every kept file to the generated pool, once. Called on the main thread before the first
// thread that may use the messages starts: protobuf adds a file to the pool without a lock
// against another thread's look-up in it. A message used before this still finds its own file.
void register_message_descriptors();

} // namespace zelvar
