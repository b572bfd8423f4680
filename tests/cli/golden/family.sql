SET client_encoding = 'UTF8';
BEGIN;
CREATE TABLE "family" (
  "ID" integer,
  "NAME" varchar(20),
  "PRICE" numeric,
  "STAMP" timestamp,
  "RATIO" double precision,
  "AMOUNT" numeric,
  "BORN" date,
  "ACTIVE" boolean,
  "NOTE" text,
  "PIC" bytea,
  "RAW" bytea,
  "TAG" varchar(10),
  "BITS" bytea
);
COPY "family" ("ID", "NAME", "PRICE", "STAMP", "RATIO", "AMOUNT", "BORN", "ACTIVE", "NOTE", "PIC", "RAW", "TAG", "BITS") FROM stdin;
1	Müller, Jürgen	12.3400	2024-02-29T08:30:00.500	0.1	1234.50	1999-12-31	true	first memo\r\nline two, Grüße	\\x89504e470001ff	\\x006162ff	short	\\x0102
-7	\N	-0.0001	\N	-2.5	\N	\N	\N	\N	\N	\\x20202020	\N	\\x000102030405
2147483647	Say "hi",\ttab	922337203685477.5807	0001-01-01T23:59:59.999	1e+300	99999.99	1776-07-04	false	\N	\N	\\xfffefdfc		\\x
\.
COMMIT;
