/* libcurl with no language around it: the floor under every client in
 * bench_providers.py. Compiled by that script at run time (cc -O2 ... -lcurl)
 * and run as
 *
 *     curl_multi URL MODE CONCURRENCY TOTAL
 *     curl_multi --version
 *
 * MODE "buffered": at concurrency 1, blocking calls on one reused easy
 * handle; above it, CONCURRENCY reused easy handles on one multi handle.
 * MODE "stream": TOTAL one-at-a-time calls to URL/s, each body split into
 * lines as it arrives. Bodies are gathered, never parsed. Prints one JSON
 * line in the same keys as the script's Python clients.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static const char request_body[] = "{\"model\": \"gpt-4o\", \"messages\": [{\"role\": \"user\", \"content\": \"hi\"}]}";
static const char stream_body[] =
    "{\"model\": \"gpt-4o\", \"messages\": [{\"role\": \"user\", \"content\": \"hi\"}], \"stream\": true}";

struct call {
  CURL *easy;
  char *body;
  size_t size, capacity;
  double started;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpu_seconds(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static size_t on_data(char *data, size_t one, size_t n, void *user) {
  struct call *c = user;
  (void)one;
  if (c->size + n > c->capacity) {
    size_t capacity = c->capacity ? c->capacity : 1024;
    while (capacity < c->size + n) capacity *= 2;
    char *grown = realloc(c->body, capacity);
    if (!grown) return 0;
    c->body = grown;
    c->capacity = capacity;
  }
  memcpy(c->body + c->size, data, n);
  c->size += n;
  /* A stream is consumed line by line as it comes, as the clients do. */
  char *line;
  while ((line = memchr(c->body, '\n', c->size))) {
    size_t cut = (size_t)(line - c->body) + 1;
    memmove(c->body, c->body + cut, c->size - cut);
    c->size -= cut;
  }
  return n;
}

static void set_up(struct call *c, const char *url, const char *body, struct curl_slist *headers) {
  memset(c, 0, sizeof *c);
  c->easy = curl_easy_init();
  curl_easy_setopt(c->easy, CURLOPT_URL, url);
  curl_easy_setopt(c->easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(c->easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c->easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c->easy, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c->easy, CURLOPT_WRITEDATA, c);
  curl_easy_setopt(c->easy, CURLOPT_PRIVATE, (char *)c);
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* `total` calls, `concurrency` at a time on one multi handle (or blocking
 * easy calls at 1); fills `latencies` and returns the wall time. */
static double run(struct call *calls, int concurrency, int total, double *latencies) {
  double start = now();
  if (concurrency == 1) {
    for (int i = 0; i < total; i++) {
      double t0 = now();
      calls[0].size = 0;
      CURLcode rc = curl_easy_perform(calls[0].easy);
      if (rc != CURLE_OK) {
        fprintf(stderr, "curl_multi: %s\n", curl_easy_strerror(rc));
        exit(1);
      }
      latencies[i] = now() - t0;
    }
    return now() - start;
  }
  CURLM *multi = curl_multi_init();
  int launched = 0, done = 0, running = 0;
  for (int i = 0; i < concurrency && launched < total; i++, launched++) {
    calls[i].size = 0;
    calls[i].started = now();
    curl_multi_add_handle(multi, calls[i].easy);
  }
  while (done < total) {
    curl_multi_perform(multi, &running);
    CURLMsg *message;
    int left;
    while ((message = curl_multi_info_read(multi, &left))) {
      if (message->msg != CURLMSG_DONE) continue;
      if (message->data.result != CURLE_OK) {
        fprintf(stderr, "curl_multi: %s\n", curl_easy_strerror(message->data.result));
        exit(1);
      }
      struct call *c;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, (char **)&c);
      curl_multi_remove_handle(multi, c->easy);
      latencies[done++] = now() - c->started;
      if (launched < total) {
        launched++;
        c->size = 0;
        c->started = now();
        curl_multi_add_handle(multi, c->easy);
      }
    }
    if (done < total) curl_multi_poll(multi, NULL, 0, 10, NULL);
  }
  curl_multi_cleanup(multi);
  return now() - start;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s\n", curl_version_info(CURLVERSION_NOW)->version);
    return 0;
  }
  if (argc != 5) {
    fprintf(stderr, "usage: curl_multi URL buffered|stream CONCURRENCY TOTAL\n");
    return 2;
  }
  const char *mode = argv[2];
  int concurrency = atoi(argv[3]), total = atoi(argv[4]);
  int streamed = strcmp(mode, "stream") == 0;
  if (concurrency < 1 || total < 1) return 2;
  if (streamed) concurrency = 1;
  curl_global_init(CURL_GLOBAL_ALL);
  char url[1024];
  snprintf(url, sizeof url, "%s%s/chat/completions", argv[1], streamed ? "/s" : "");
  struct curl_slist *headers = curl_slist_append(NULL, "authorization: Bearer k");
  headers = curl_slist_append(headers, "content-type: application/json");
  struct call *calls = calloc((size_t)concurrency, sizeof *calls);
  for (int i = 0; i < concurrency; i++) set_up(&calls[i], url, streamed ? stream_body : request_body, headers);
  int warm = total < 200 ? total : 200;
  double *latencies = calloc((size_t)(total > warm ? total : warm), sizeof *latencies);
  run(calls, concurrency, warm, latencies);
  double cpu = cpu_seconds();
  double seconds = run(calls, concurrency, total, latencies);
  cpu = cpu_seconds() - cpu;
  qsort(latencies, (size_t)total, sizeof *latencies, by_value);
  if (streamed) {
    printf("{\"stream_ms\": %.6f, \"libcurl\": \"%s\"}\n", latencies[total / 2] * 1000, curl_version_info(CURLVERSION_NOW)->version);
  } else {
    printf("{\"calls_per_s\": %.3f, \"p50_ms\": %.6f, \"p99_ms\": %.6f, \"cpu_us\": %.3f, \"libcurl\": \"%s\"}\n",
           total / seconds, latencies[total / 2] * 1000, latencies[(int)(total * 0.99)] * 1000, cpu / total * 1e6,
           curl_version_info(CURLVERSION_NOW)->version);
  }
  for (int i = 0; i < concurrency; i++) {
    curl_easy_cleanup(calls[i].easy);
    free(calls[i].body);
  }
  curl_slist_free_all(headers);
  free(calls);
  free(latencies);
  curl_global_cleanup();
  return 0;
}
