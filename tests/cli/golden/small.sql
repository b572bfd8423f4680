SET client_encoding = 'UTF8';
BEGIN;
CREATE TABLE "small" (
  "ID" numeric,
  "NAME" varchar(20),
  "AMOUNT" numeric,
  "BORN" date,
  "ACTIVE" boolean,
  "NOTE" text
);
COPY "small" ("ID", "NAME", "AMOUNT", "BORN", "ACTIVE", "NOTE") FROM stdin;
1	Müller, Jürgen	1234.50	1999-12-31	true	first memo\r\nwith a second line
2	Say "hi"\tTab\\	\N	\N	\N	\N
4	  leading spaces	\N	\N	\N	\N
\N	\N	840100	\N	false	\N
6	Ça va? ½	99.999	1776-07-04	true	Grüße, "quoted"\tand a tab \\ backslash
7	flag X	0	\N	true	\N
\.
COMMIT;
