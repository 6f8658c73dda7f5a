# Rewrites a protoc-generated .pb.cc so that its file descriptor is not added to protobuf's
# generated pool by a static initialiser (a parse of the whole encoded descriptor that every
# command would pay for at start) but handed to zelvar::defer_descriptors, which keeps the table
# for zelvar::register_message_descriptors (zelvar/payments/message_descriptors.h). The file's
# descriptor getter, which protobuf calls once before a message's first descriptor() or
# GetDescriptor() of that file, calls register_message_descriptors first: the first use of any
# message's reflection, on whichever thread, adds every kept file at once.
# Usage: cmake -DFILE=path/to/x.pb.cc -P defer_descriptors.cmake
if(NOT DEFINED FILE)
    message(FATAL_ERROR "defer_descriptors.cmake: FILE is not set")
endif()
file(READ ${FILE} text)
set(runner "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner ([A-Za-z0-9_]+)\\(&([A-Za-z0-9_]+)\\);")
set(getter "(PROTOBUF_ATTRIBUTE_WEAK const ::_pbi::DescriptorTable\\* [A-Za-z0-9_]+_getter\\(\\) {\n)( *return &[A-Za-z0-9_]+;)")
if(NOT text MATCHES "${runner}" OR NOT text MATCHES "${getter}")
    # Already rewritten, or a protoc whose output registers differently: left as it is.
    return()
endif()
set(declarations "namespace zelvar {\nbool defer_descriptors(const ::google::protobuf::internal::DescriptorTable*);\nvoid register_message_descriptors();\n}\n")
string(REGEX REPLACE "${getter}"
    "${declarations}\\1  ::zelvar::register_message_descriptors();\n\\2" text "${text}")
string(REGEX REPLACE "${runner}"
    "static const bool \\1 = ::zelvar::defer_descriptors(&\\2);" text "${text}")
file(WRITE ${FILE} "${text}")
