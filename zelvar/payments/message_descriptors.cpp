#include "zelvar/payments/message_descriptors.h"

#include <array>
#include <cstddef>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/generated_message_reflection.h>

namespace zelvar {

namespace {

using google::protobuf::internal::AddDescriptorsRunner;
using google::protobuf::internal::DescriptorTable;

// Constant-initialised, so that the generated files' initialisers may run before this file's.
std::array<const DescriptorTable*, 8> g_deferred{};
std::size_t g_deferred_count = 0;
// Set once the kept files are registered: a file whose initialiser runs later (a reflection use
// in another file's static initialiser came first) registers itself at once.
bool g_registered = false;

} // namespace

bool defer_descriptors(const DescriptorTable* table) {
    if (g_registered || g_deferred_count == g_deferred.size()) {
        // Registered already, or more generated files than slots: this one registers now, as it
        // would have.
        AddDescriptorsRunner now(table);
        return true;
    }
    g_deferred[g_deferred_count++] = table;
    return true;
}

void register_message_descriptors() {
    static const bool registered = [] {
        // protobuf's own descriptor.proto, whose initialiser the program drops as well; in a
        // program that keeps it this finds the file registered already.
        AddDescriptorsRunner own(&descriptor_table_google_2fprotobuf_2fdescriptor_2eproto);
        for (std::size_t i = 0; i < g_deferred_count; ++i)
            AddDescriptorsRunner add(g_deferred[i]);
        g_registered = true;
        return true;
    }();
    (void)registered;
}

} // namespace zelvar
