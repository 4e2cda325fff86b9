# Empty dependencies file for quarvel-cli.
# This may be replaced when dependencies are built.
