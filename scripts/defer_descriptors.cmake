# Rewrites a protoc-generated .pb.cc so that its file descriptor is not added to protobuf's
# generated pool by a static initialiser (a parse of the whole encoded descriptor that every
# command would pay for at start) but handed to zelvar::defer_descriptors, which keeps the table
# for zelvar::register_message_descriptors (zelvar/payments/message_descriptors.h). Until then a
# message's first descriptor() or GetDescriptor() still adds its own file, as protobuf does for
# a file whose initialiser has not run yet.
# Usage: cmake -DFILE=path/to/x.pb.cc -P defer_descriptors.cmake
if(NOT DEFINED FILE)
    message(FATAL_ERROR "defer_descriptors.cmake: FILE is not set")
endif()
file(READ ${FILE} text)
set(runner "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner ([A-Za-z0-9_]+)\\(&([A-Za-z0-9_]+)\\);")
if(NOT text MATCHES "${runner}")
    # Already rewritten, or a protoc whose output registers differently: left as it is.
    return()
endif()
string(REGEX REPLACE "${runner}"
    "namespace zelvar { bool defer_descriptors(const ::google::protobuf::internal::DescriptorTable*); }\nstatic const bool \\1 = ::zelvar::defer_descriptors(&\\2);"
    text "${text}")
file(WRITE ${FILE} "${text}")
