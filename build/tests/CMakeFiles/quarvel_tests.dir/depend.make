# Empty dependencies file for quarvel_tests.
# This may be replaced when dependencies are built.
