# Empty dependencies file for quarvel.
# This may be replaced when dependencies are built.
