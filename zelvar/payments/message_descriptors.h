#pragma once
// The descriptors of the program's protobuf messages (payment requests, the plug-ins' device and
// fusion messages, and protobuf's own descriptor.proto), added to protobuf's generated pool on
// the first use of any message's reflection rather than by each generated file's static
// initialiser, which every command, `version` and `getbalance` included, would pay for.
// scripts/defer_descriptors.cmake rewrites the generated files to call defer_descriptors instead,
// and their descriptor getters to call register_message_descriptors; the program links
// protobuf's descriptor.pb.o without its initialiser (CMakeLists.txt, zelvar_deferred_descriptor).

namespace google::protobuf::internal {
struct DescriptorTable;
}

namespace zelvar {

// Called by the generated files' static initialisers: keeps the table, allocating nothing.
bool defer_descriptors(const google::protobuf::internal::DescriptorTable* table);

// Adds every kept file to the generated pool, once; a thread that calls it while another runs it
// waits for that run. Called by the generated files' descriptor getters, so that every file is in
// the pool before any message's descriptor is built: protobuf adds a file to the pool without a
// lock against another thread's look-up in it, and adds none after this.
void register_message_descriptors();

} // namespace zelvar
