# The tests that write frame streams (the writer, the pumps, the pipeline's
# write path, the one-frame functions they are held against) once more in
# a process of their own with each order-0 encoder forced through
# QUARVEL_ENCODER, which a process reads once: the vector encoders and the
# scalar one must write the same streams. The best encoder the machine has
# runs in the unit tests themselves; a variant the machine lacks runs as
# the best below it. The pipeline's reading tests write nothing with the
# encoder and stay out: one of them decodes 4 GiB, and on i686 it ran out
# of address space after the others in the same process.
foreach(variant scalar avx2)
  add_test(NAME streams_with_${variant}_encoder
           COMMAND quarvel_tests
                   --gtest_filter=StreamWriter.*:Streams.*:Writer.*:Pumps.*:Pipeline.AWrite*:OneFrame.*:Frames.*)
  set_tests_properties(streams_with_${variant}_encoder PROPERTIES
                       ENVIRONMENT QUARVEL_ENCODER=${variant} TIMEOUT 600)
endforeach()
