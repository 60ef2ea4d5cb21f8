# cmake -DMESSAGE=TEXT -P FailWith.cmake: a test that fails and says why.
message(FATAL_ERROR "${MESSAGE}")
