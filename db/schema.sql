-- The articles table that the web server reads. Other software fills it; the
-- server's role (kronara) only selects from it. Safe to run more than once.

CREATE TABLE IF NOT EXISTS articles (
    id           integer PRIMARY KEY,
    title        text,
    content      text,
    slug         text,
    original_url text,
    source_id    integer,
    created_at   timestamp with time zone
);

-- The home page selects one calendar day by created_at.
CREATE INDEX IF NOT EXISTS articles_created_at_idx ON articles (created_at);

-- Read access for the server's role, when the role has been created already;
-- a setup that creates it later grants the same.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kronara') THEN
        GRANT USAGE ON SCHEMA public TO kronara;
        GRANT SELECT ON articles TO kronara;
    END IF;
END
$$;
