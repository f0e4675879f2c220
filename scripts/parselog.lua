-- Parses a finished play log: the chunk itself is the parser and its last
-- returned value is the document. Recording upload facts needs
-- set_log_info(player id, character name, ascension number, secret text).
-- This default parses nothing.
return {}
