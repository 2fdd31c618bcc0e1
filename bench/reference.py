"""Figures measured earlier, which a run does not measure again."""

# The big day as the reference implementation served it, measured earlier on this machine
# (one request at a time, a private network namespace): rows -> (page bytes, time per page
# in ms, RSS after 13 sequential pages in MB).
REFERENCE_BIGDAY = {
    30: ("11 KB", 5.5, 11),
    1000: ("173 KB", 19, 16),
    10000: ("1.7 MB", 117, 65),
    100000: ("17 MB", 1096, 539),
}
# Eight concurrent 10,000-row pages: the reference's peak RSS, in MB.
REFERENCE_BIGDAY_8 = 441
