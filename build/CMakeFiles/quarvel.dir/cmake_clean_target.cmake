file(REMOVE_RECURSE
  "libquarvel.a"
)
