/*
 * Signs and sends the S3 requests behind remote backups. A public operation fills a Call and
 * passes it to run_call, which repeats attempt_once until it succeeds, fails for good, or runs out
 * of attempts or time; read_body then decides what an answer means. Results come back through the
 * Call: its status, Content-Length, collected text or the bytes written to its descriptor.
 * Listings add a paging loop on top that refuses to go round in circles. Clients come from
 * build_s3_client, which trims and checks the settings that the later steps rely on.
 */
#include "core/backup/s3_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/aws/credentials.hpp"
#include "base/aws/retry.hpp"
#include "base/aws/sigv4.hpp"
#include "base/http/engine.hpp"
#include "base/http/status.hpp"
#include "base/process/child_process.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/s3_xml.hpp"

namespace tarsk::core {

// Filled by build_s3_client or s3_cleanup_client before the client exists and only read
// afterwards, except for `resolved`. That is why calls can take it as const and need the mutex for
// one field only.
struct S3ClientState {
  std::string bucket;                   // trimmed
  std::string region;                   // trimmed
  std::optional<std::string> endpoint;  // trimmed, not empty
  bool path_style = false;
  bool default_chain = false;
  base::aws::AwsCredentials static_credentials;
  std::stop_token stop;
  // No request watches this token directly; s3_cleanup_client makes it the `stop` of its client
  // once the run itself has been stopped.
  std::stop_token cleanup_stop;
  S3ClientTuning tuning;

  // Guards `resolved`. Both are mutable because credentials are looked up lazily through a const
  // state.
  mutable std::mutex mutex;
  // Empty until credentials_of first succeeds with the default chain, and left empty when static
  // credentials are used.
  mutable std::optional<base::aws::AwsCredentials> resolved;
};

namespace {

namespace http = base::http;
namespace aws = base::aws;
using base::unicode::trim_white_space;
using Clock = std::chrono::steady_clock;

// Signed for calls that send no body; upload_object puts the file's own hash in its place.
constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// What is read of an error answer, and of a success's body nobody needs.
constexpr std::size_t kErrorBodyBytes = 1 << 20;
constexpr std::size_t kDrainBytes = 64 << 10;
// A listing that goes on past this many pages is refused rather than
// followed for ever.
constexpr std::size_t kMaxListPages = 100'000;

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

CoreError s3_error(std::string_view operation, const S3Failure& failure) {
  return CoreError::gateway(describe_s3_error(operation, failure));
}

// For failures without a service answer or a network kind to report: describe_s3_error prints the
// chain alone after "S3 ... failed".
S3Failure other_failure(std::vector<std::string> chain) {
  S3Failure failure;
  failure.kind = S3Failure::Kind::Other;
  failure.chain = std::move(chain);
  return failure;
}

// The region becomes part of a host name in target_for, so a "/" or "." in it would change where
// the request goes. Upper case is refused too: "EU-west-1" fails.
bool is_label_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A bucket that can stand before the endpoint's host.
bool is_virtual_host_bucket(std::string_view bucket, bool https) {
  // The limits of a DNS label at the upper end and of S3 bucket names at the lower; a bucket
  // outside them goes into the path instead.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-' || bucket.front() == '.' ||
      bucket.back() == '.') {
    return false;
  }
  if (bucket.find("..") != std::string_view::npos) return false;
  // A wildcard certificate covers one label only, so "my.backups" in front of the host would fail
  // the TLS check. Over plain http the dot does no harm.
  if (https && bucket.find('.') != std::string_view::npos) return false;
  return std::all_of(bucket.begin(), bucket.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// The three must agree: `host` and `path` are what gets signed, `url` is where the request goes,
// and a difference makes the service refuse the signature.
struct Target {
  std::string url;   // without the query
  std::string host;  // the Host header
  std::string path;  // as sent, encoded
};

// Builds the address from the endpoint, or from the region when none is set. For bucket "home" and
// key "a/b" the path is "/a/b" when the bucket leads the host name, and "/home/a/b" when it does
// not. An endpoint's own path, such as "/s3/", comes before either: "/s3/home/a/b". `key` is
// ignored unless `object` is set.
std::expected<Target, std::string> target_for(const S3ClientState& s, std::string_view key,
                                              bool object) {
  std::string endpoint;
  if (s.endpoint) {
    endpoint = *s.endpoint;
  } else {
    if (!is_label_text(s.region)) {
      return std::unexpected("the region '" + s.region + "' cannot name an S3 endpoint");
    }
    endpoint = "https://s3." + s.region + ".amazonaws.com";
  }
  const std::size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) {
    return std::unexpected("the endpoint URL '" + endpoint + "' has no scheme");
  }
  const std::string scheme = base::unicode::ascii_lowercase(endpoint.substr(0, scheme_end));
  std::string_view rest = std::string_view(endpoint).substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, authority_end));
  // User information is cut off, as it belongs neither in the Host header nor in the signed host.
  // The last "@" is taken, so one inside a password does not leave part of it in the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  if (authority.empty()) return std::unexpected("the endpoint URL '" + endpoint + "' has no host");
  std::string base_path;
  if (authority_end != std::string_view::npos && rest[authority_end] == '/') {
    // The query and fragment are dropped, then trailing slashes, since the bucket and key are each
    // added with a slash of their own.
    std::string_view path = rest.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    while (path.ends_with('/')) path.remove_suffix(1);
    base_path = std::string(path);
  }

  Target target;
  // A bracketed IPv6 address cannot have a bucket name put in front of it, so it falls back to the
  // path form like force_path_style does.
  const bool virtual_host = !s.path_style && is_virtual_host_bucket(s.bucket, scheme == "https") &&
                            !authority.starts_with('[');
  target.host = virtual_host ? s.bucket + "." + authority : authority;
  target.path = base_path;
  if (!virtual_host) target.path += "/" + aws::uri_encode(s.bucket);
  if (object) target.path += "/" + aws::uri_encode(key, /*keep_slash=*/true);
  // Happens for a call on the bucket itself when the bucket is in the host name; a request and its
  // signature need at least "/".
  if (target.path.empty()) target.path = "/";
  target.url = scheme + "://" + target.host + target.path;
  return target;
}

// The lock is held during the look-up, so calls arriving together wait for one resolution and
// share its result. A failure is not remembered: the next call tries the chain again.
std::expected<aws::AwsCredentials, std::string> credentials_of(const S3ClientState& s) {
  if (!s.default_chain) return s.static_credentials;
  std::lock_guard lock(s.mutex);
  if (s.resolved) return *s.resolved;
  aws::CredentialChainOptions options;
  options.stop = s.stop;
  auto found = aws::resolve_default_credentials(options);
  if (!found) return std::unexpected(found.error());
  s.resolved = std::move(found->credentials);
  return *s.resolved;
}

// The predicate is constantly false, so a spurious wake-up does not end the wait: only the delay
// or a stop does. Returns false when stopped, which run_call reports as a cancelled request.
bool wait_or_stop(std::chrono::milliseconds delay, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

// Applies to the body of a 2xx answer only; read_body collects and parses an error's body whatever
// the mode.
enum class BodyMode { Drain, Collect, ToFile };

// One request with its outputs, reused across its attempts. `collected` and `fd` belong to the
// caller and must outlive run_call, and `payload_hash` must be the hash of `body_file` when one is
// set.
struct Call {
  std::string_view operation;
  std::string method;
  bool object = false;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  std::string body_file;
  std::string payload_hash = std::string(kEmptyPayloadHash);
  BodyMode mode = BodyMode::Drain;
  int fd = -1;                       // ToFile
  std::string* collected = nullptr;  // Collect
  // "If-None-Match: *": a key that is taken is not written (412).
  bool only_if_absent = false;
  // The status of the last answer (0 before one), and its Content-Length.
  int status = 0;
  std::optional<std::string> content_length;

  // An upload or a download: it runs for as long as its bytes keep moving
  // (the stall window), without the attempt's and the call's time limits.
  bool transfer() const { return !body_file.empty() || mode == BodyMode::ToFile; }
};

// How one attempt ended.
struct Attempt {
  // Retry is a wish, granted by run_call while attempts and time remain; Fail ends the call at
  // once.
  enum class End { Success, Retry, Fail };
  End end = End::Fail;
  S3Failure failure;                     // Retry, Fail
  // Returned to the caller word for word, without the "S3 ... failed" text that describe_s3_error
  // puts around `failure`.
  std::optional<CoreError> local_error;  // Fail with a text of its own
};

Attempt retry(S3Failure failure) { return {Attempt::End::Retry, std::move(failure), std::nullopt}; }
Attempt fail(S3Failure failure) { return {Attempt::End::Fail, std::move(failure), std::nullopt}; }
Attempt fail_local(std::string message) {
  return {Attempt::End::Fail, {}, CoreError::gateway(std::move(message))};
}

S3Failure cancelled_failure() { return other_failure({"request cancelled"}); }

// A failure on the way: the network's, or a stall (nothing moved for the
// stall window), which the chain names.
S3Failure transport_failure(const http::HttpError& error, bool attempt_ran_out, const Call& call) {
  S3Failure failure;
  // A timeout has two meanings: the attempt used up its whole limit (TimedOut), or nothing arrived
  // for a while inside it (Network, kind "timeout").
  if (error.kind == http::HttpError::Kind::Timeout && attempt_ran_out) {
    failure.kind = S3Failure::Kind::TimedOut;
  } else {
    failure.kind = S3Failure::Kind::Network;
    failure.network_kind = s3_network_kind(error.kind);
  }
  failure.chain = {error.message};
  if (http::is_low_speed_timeout(error)) {
    const std::string_view what = !call.body_file.empty()         ? "the upload"
                                  : call.mode == BodyMode::ToFile ? "the download"
                                                                  : "the request";
    failure.chain.insert(failure.chain.begin(), std::string(what) + " stalled");
  }
  return failure;
}

// Reads an answer's body: for a success as the call asks, for an error up
// to kErrorBodyBytes.
Attempt read_body(http::ResponseStream& stream, int status, Call& call, const S3ClientState& s,
                  const std::function<bool()>& ran_out) {
  const bool success = status >= 200 && status <= 299;
  // Recorded before the body is read, so callers can act on a 404, 412 or 501 even though the call
  // as a whole returns an error.
  call.status = status;
  std::string error_body;
  std::size_t drained = 0;
  for (;;) {
    http::StreamItem item = stream.next();
    if (item.kind == http::StreamItem::Kind::End) break;
    if (item.kind == http::StreamItem::Kind::TimedOut) continue;
    if (item.kind == http::StreamItem::Kind::Error) {
      if (s.stop.stop_requested()) return fail(cancelled_failure());
      // An error answer that breaks off is judged by its status and whatever part of the body
      // came.
      if (!success) break;
      // Ends the call instead of retrying: bytes of this attempt may already be in the descriptor,
      // and a second attempt would write the whole object after them.
      if (call.mode == BodyMode::ToFile) {
        return fail_local("Failed to read S3 download: " + item.error.message);
      }
      if (http::is_rate_floor_timeout(item.error)) return fail(other_failure({item.error.message}));
      // An answer that stalls or breaks after its status (a PutObject's
      // "200" included) has not told what became of the request.
      const bool attempt_over = item.error.kind == http::HttpError::Kind::Timeout && ran_out();
      S3Failure failure = transport_failure(item.error, attempt_over, call);
      // Reworded because the service was reached and did answer: the text becomes "S3 upload
      // failed: failed to read the answer: ..." rather than advice to check endpoint and DNS. A
      // TimedOut failure keeps its kind.
      if (failure.kind == S3Failure::Kind::Network) {
        failure.kind = S3Failure::Kind::Other;
        failure.chain.insert(failure.chain.begin(), "failed to read the answer");
      }
      return retry(std::move(failure));
    }
    if (!success) {
      if (error_body.size() < kErrorBodyBytes) error_body.append(item.data);
      if (error_body.size() >= kErrorBodyBytes) break;
      continue;
    }
    switch (call.mode) {
      case BodyMode::Drain:
        drained += item.data.size();
        break;
      case BodyMode::Collect:
        // Checked before appending, so the collected text never grows past kMaxS3AnswerBytes. Not
        // retried, as the answer would be as large again.
        if (call.collected->size() + item.data.size() > kMaxS3AnswerBytes) {
          return fail(other_failure(
              {"the answer is larger than " + std::to_string(kMaxS3AnswerBytes) + " bytes"}));
        }
        call.collected->append(item.data);
        break;
      case BodyMode::ToFile: {
        std::string_view piece = item.data;
        // write() may take only part of the piece, so the loop goes on with the rest; an
        // interrupting signal (EINTR) repeats the same write.
        while (!piece.empty()) {
          const ssize_t done = ::write(call.fd, piece.data(), piece.size());
          if (done < 0) {
            if (errno == EINTR) continue;
            return fail_local("Failed to write download: " + base::process::os_error_text(errno));
          }
          piece.remove_prefix(static_cast<std::size_t>(done));
        }
        break;
      }
    }
    // The status has already told of success, so a body longer than 64 KiB is left unread.
    if (call.mode == BodyMode::Drain && drained > kDrainBytes) break;
  }
  if (success) return {Attempt::End::Success, {}, std::nullopt};

  // The body may be empty, as the answer to a HEAD is. Code and message are then missing and
  // describe_s3_error falls back to `own_text`, the HTTP status.
  const S3ErrorBody parsed = parse_s3_error(error_body);
  S3Failure failure;
  failure.kind = S3Failure::Kind::Service;
  failure.code = parsed.code;
  failure.message = parsed.message;
  failure.own_text = "HTTP " + http::http_status_text(status);
  failure.chain = {failure.own_text};
  const std::string code = parsed.code.value_or("");
  // A service without conditional writes answers the header itself so; the
  // caller sends again without it rather than repeating the refusal.
  if (status == 501 && call.only_if_absent) return fail(std::move(failure));
  // The code is looked at as well as the status, so a throttling refusal is tried again even when
  // it comes with a status that alone would be final.
  if (aws::is_retryable_status(status) || aws::is_throttling_error_code(code) ||
      aws::is_transient_error_code(code)) {
    return retry(std::move(failure));
  }
  return fail(std::move(failure));
}

// Makes one request from start to end. It is signed anew each time, because a signature carries
// its time and a service refuses one that is too old. Missing credentials or an unusable endpoint
// fail at once, without a retry.
Attempt attempt_once(const S3ClientState& s, Call& call, std::chrono::milliseconds limit) {
  auto credentials = credentials_of(s);
  if (!credentials) return fail(other_failure({"failed to load credentials", credentials.error()}));
  auto target = target_for(s, call.key, call.object);
  if (!target) return fail(other_failure({target.error()}));

  aws::SigV4Request signable{.method = call.method,
                             .host = target->host,
                             .path = target->path,
                             .query = call.query,
                             .payload_hash = call.payload_hash};
  // target_for has already encoded the path, hence AsSent: encoding it again would sign "%2520"
  // where "%20" is sent, and the service would refuse the signature.
  const aws::SigV4Signature signature =
      aws::sigv4_sign(signable, *credentials, {.region = s.region, .service = "s3"},
                      std::chrono::system_clock::now(),
                      {.path_encoding = aws::PathEncoding::AsSent, .content_sha256_header = true});

  http::HttpRequest request;
  request.method = call.method;
  request.url = target->url;
  // Written by the signer's own function from the same pairs, so that order and encoding match
  // what was signed.
  if (!call.query.empty()) request.url += "?" + aws::canonical_query_string(call.query);
  for (const auto& [name, value] : signature.headers) request.headers.push_back({name, value});
  // Added after signing, so it is not among the signed headers. SigV4 permits that for headers
  // other than Host and the x-amz- ones.
  if (call.only_if_absent) request.headers.push_back({"If-None-Match", "*"});
  request.body_file = call.body_file;
  request.proxy = http::ProxySettings::none();
  request.connect_timeout = s.tuning.connect_timeout;
  if (!call.transfer()) request.total_timeout = limit;
  // A server that stays silent this long (before its answer, or inside
  // it) has stalled; a transfer that keeps moving has not.
  request.low_speed_window = s.tuning.first_byte_timeout;
  // With no total limit, a transfer that trickles would escape the stall window and could go on
  // almost without end; the rate floor stops it.
  if (call.transfer()) {
    request.rate_floor = s.tuning.rate_floor;
    request.rate_floor_window = s.tuning.rate_floor_window;
  }

  const auto started = Clock::now();
  // Tells a used-up limit from a stall. The 50 ms allow for a timer that fires a little early:
  // with a limit of 10000 ms, a timeout after 9960 ms still counts as the limit. Transfers have no
  // limit, so it is false for them.
  const std::function<bool()> ran_out = [&] {
    return !call.transfer() && Clock::now() - started + std::chrono::milliseconds(50) >= limit;
  };
  auto opened = http::open_stream(std::move(request));
  if (!opened) return fail(other_failure({opened.error().message}));
  http::ResponseStream& stream = *opened;
  // Lets a stop from another thread break a blocking read. It is declared after the stream and so
  // destroyed before it, which keeps the callback from touching a stream that is gone. If the stop
  // came earlier, the callback runs right here.
  std::stop_callback cancel(s.stop, [&stream] { stream.cancel(); });
  if (s.stop.stop_requested()) return fail(cancelled_failure());

  // An upload's answer comes only once its body is sent: the stall window
  // above stands in for the first-byte limit there.
  const auto head_deadline = call.body_file.empty()
                                 ? started + std::min(s.tuning.first_byte_timeout, limit)
                                 : http::kNoDeadline;
  const http::HeadWait head = stream.wait_head(head_deadline);
  // Asked before looking at `head`: a cancelled stream can look like a network error, which would
  // be retried.
  if (s.stop.stop_requested()) return fail(cancelled_failure());
  if (head.kind == http::HeadWait::Kind::TimedOut) {
    stream.cancel();
    S3Failure failure;
    // With a first-byte limit of 30 s and 10 s left for the attempt, the wait ends with the
    // attempt and counts as TimedOut; with 60 s left, it is a network timeout.
    if (ran_out()) {
      failure.kind = S3Failure::Kind::TimedOut;
    } else {
      failure.kind = S3Failure::Kind::Network;
      failure.network_kind = "timeout";
    }
    failure.chain = {"no answer within " + std::to_string(s.tuning.first_byte_timeout.count()) +
                     " ms"};
    return retry(std::move(failure));
  }
  if (head.kind == http::HeadWait::Kind::Error) {
    if (head.error.kind == http::HttpError::Kind::InvalidRequest) {
      return fail(other_failure({head.error.message}));
    }
    // Too slow to finish: sending it again would be as slow.
    if (http::is_rate_floor_timeout(head.error)) return fail(other_failure({head.error.message}));
    // The network's failure, or a real stall: an upload's bytes that keep
    // leaving the socket never end an attempt (the engine's low-speed
    // window), so an upload still on its way is never sent again.
    return retry(transport_failure(head.error, ran_out(), call));
  }
  // Kept for s3_object_size, whose HEAD request has no body to measure.
  if (const auto length = head.head.header("Content-Length")) call.content_length = *length;
  return read_body(stream, head.head.status, call, s, ran_out);
}

// Runs the attempts of one call and turns the last failure into the error returned. `call` keeps
// the status of the last answer on success and failure alike.
Result<void> run_call(const S3ClientState& s, Call& call) {
  // A transfer's call has no deadline: each of its attempts runs for as long
  // as its bytes move (attempt_once).
  const auto call_deadline =
      call.transfer() ? Clock::time_point::max() : Clock::now() + s.tuning.call_timeout;
  S3Failure last = cancelled_failure();
  // A tuning of 0 attempts still sends the request once.
  const std::uint32_t attempts = std::max<std::uint32_t>(s.tuning.max_attempts, 1);
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (s.stop.stop_requested())
      return std::unexpected(s3_error(call.operation, cancelled_failure()));
    if (attempt > 1) {
      const auto delay = s.tuning.random ? aws::standard_retry_delay(attempt - 1, s.tuning.random())
                                         : aws::standard_retry_delay(attempt - 1);
      // When the pause would outlast the call's deadline, the call gives up now and reports the
      // last real failure, rather than sleeping only to report a timeout.
      if (Clock::now() + delay >= call_deadline) break;
      const bool waited =
          s.tuning.sleep ? s.tuning.sleep(delay, s.stop) : wait_or_stop(delay, s.stop);
      if (!waited || s.stop.stop_requested()) {
        return std::unexpected(s3_error(call.operation, cancelled_failure()));
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(call_deadline - Clock::now());
    // Time can run out between the check above and here, or during the attempt before; the failure
    // is then worded as the call's own timeout.
    if (left.count() <= 0) {
      last.kind = S3Failure::Kind::TimedOut;
      last.chain = {"the call ran past " + std::to_string(s.tuning.call_timeout.count()) + " ms"};
      break;
    }
    // A failed attempt may have left half a page here, and the next one would be appended to it
    // and spoil the XML.
    if (call.mode == BodyMode::Collect) call.collected->clear();
    // For a transfer `left` is immense, so the attempt limit is what gets passed on. An upload
    // ignores it; a download uses it only to bound the wait for its answer's head.
    Attempt outcome = attempt_once(s, call, std::min(s.tuning.attempt_timeout, left));
    if (outcome.end == Attempt::End::Success) return {};
    if (outcome.local_error) return std::unexpected(std::move(*outcome.local_error));
    last = std::move(outcome.failure);
    if (outcome.end == Attempt::End::Fail) break;
  }
  return std::unexpected(s3_error(call.operation, last));
}

}  // namespace

// Checks settings without sending anything: a wrong key or an unknown bucket shows up with the
// first call. The state holds trimmed values while the client's config stays as given, so requests
// must take bucket, region and endpoint from the state.
Result<S3BackupClient> build_s3_client(S3Config config, std::stop_token stop, S3ClientTuning tuning,
                                       std::stop_token cleanup_stop) {
  auto state = std::make_shared<S3ClientState>();
  state->bucket = trimmed(config.bucket);
  state->region = trimmed(config.region);
  if (state->bucket.empty()) return std::unexpected(CoreError::gateway("S3 bucket is required"));
  if (state->region.empty()) return std::unexpected(CoreError::gateway("S3 region is required"));
  state->default_chain = config.use_default_credentials;
  // With the default chain the key fields are neither needed nor looked at, so left-over or empty
  // ones do not stop the client from being built.
  if (!config.use_default_credentials) {
    state->static_credentials.access_key_id = trimmed(config.access_key_id);
    state->static_credentials.secret_access_key = trimmed(config.secret_access_key);
    if (state->static_credentials.access_key_id.empty()) {
      return std::unexpected(CoreError::gateway("S3 access key ID is required"));
    }
    if (state->static_credentials.secret_access_key.empty()) {
      return std::unexpected(CoreError::gateway("S3 secret access key is required"));
    }
    if (config.session_token) {
      // A token of blanks counts as none, so that no empty session token is signed.
      if (std::string token = trimmed(*config.session_token); !token.empty()) {
        state->static_credentials.session_token = std::move(token);
      }
    }
  }
  state->path_style = config.force_path_style;
  if (config.endpoint_url) {
    // A blank endpoint counts as unset, and target_for then uses the regional AWS host.
    if (std::string endpoint = trimmed(*config.endpoint_url); !endpoint.empty()) {
      state->endpoint = std::move(endpoint);
    }
  }
  state->stop = std::move(stop);
  state->cleanup_stop = std::move(cleanup_stop);
  state->tuning = std::move(tuning);
  return S3BackupClient(std::move(config), std::move(state));
}

// Makes a client for tidying up after a run, even one that was stopped. It has a state of its own,
// so the shorter limits and the other stop token do not reach calls still using the original.
S3BackupClient s3_cleanup_client(const S3BackupClient& client) {
  const S3ClientState& s = client.state();
  auto state = std::make_shared<S3ClientState>();
  state->bucket = s.bucket;
  state->region = s.region;
  state->endpoint = s.endpoint;
  state->path_style = s.path_style;
  state->default_chain = s.default_chain;
  state->static_credentials = s.static_credentials;
  {
    // Another thread may be filling `resolved` in the original. Copying the result spares the
    // cleanup a second look-up of credentials.
    const std::lock_guard lock(s.mutex);
    state->resolved = s.resolved;
  }
  // A stopped run's token would cancel each cleanup request before it was sent, so the cleanup
  // token takes over. If the run has not been stopped, its own token still applies and a later
  // stop ends the cleanup too.
  state->stop = s.stop.stop_requested() ? s.cleanup_stop : s.stop;
  state->cleanup_stop = s.cleanup_stop;
  state->tuning = s.tuning;
  // Only ever lowers a limit; one already shorter than kRemoteCleanupTime stays.
  const auto bounded = [](std::chrono::milliseconds& limit) {
    limit = std::min<std::chrono::milliseconds>(limit, kRemoteCleanupTime);
  };
  bounded(state->tuning.connect_timeout);
  bounded(state->tuning.first_byte_timeout);
  bounded(state->tuning.attempt_timeout);
  bounded(state->tuning.call_timeout);
  // No second attempt and so no pause between attempts.
  state->tuning.max_attempts = 1;
  return S3BackupClient(client.config(), std::move(state));
}

// Without `object` the HEAD goes to the bucket itself, so success means that it exists and these
// credentials reach it. `operation` only names the call in the error text.
Result<void> s3_check_bucket(const S3BackupClient& client, std::string_view operation) {
  Call call;
  call.operation = operation;
  call.method = "HEAD";
  return run_call(client.state(), call);
}

namespace {

// The backups of every page of ListObjectsV2 under `query_prefix` (the
// normalized prefix, or an object's whole key), in the pages' order, each
// key once: a service that repeats keys, or its continuation token, or that
// says a page is truncated without a token, lists every object once or
// fails saying so, never for ever and never cut short without a word.
Result<std::vector<RemoteBackupInfo>> list_backups_under(
    const S3BackupClient& client, const std::string& query_prefix,
    std::vector<std::string>* other_files = nullptr) {
  const std::string prefix = normalized_s3_prefix(client.config().prefix);
  const auto listing_failed = [](std::string why) {
    return std::unexpected(s3_error("list backups", other_failure({std::move(why)})));
  };
  std::vector<RemoteBackupInfo> backups;
  // Keys and tokens are remembered across all pages, since a repeat may come several pages later.
  std::set<std::string> keys;
  std::set<std::string> tokens;
  std::optional<std::string> token;
  std::optional<std::string> start_after;
  for (std::size_t page_number = 0;; ++page_number) {
    if (page_number == kMaxListPages)
      return listing_failed("the listing did not end after " + std::to_string(kMaxListPages) +
                            " pages");
    std::string body;
    Call call;
    call.operation = "list backups";
    call.method = "GET";
    call.query = {{"list-type", "2"}, {"prefix", query_prefix}};
    if (token) call.query.emplace_back("continuation-token", *token);
    if (start_after) call.query.emplace_back("start-after", *start_after);
    call.mode = BodyMode::Collect;
    call.collected = &body;
    TRY(run_call(client.state(), call));
    auto page = parse_list_objects_v2(body);
    if (!page) return listing_failed(page.error().message());
    S3ListPage fresh;
    std::optional<std::string> greatest;
    for (S3ListedObject& object : page->objects) {
      if (!object.key) continue;
      // Taken over repeated keys too and by comparison, not from the last entry, so that going on
      // after it skips the whole page even if the page is unsorted.
      if (!greatest || *object.key > *greatest) greatest = *object.key;
      if (keys.insert(*object.key).second) fresh.objects.push_back(std::move(object));
    }
    for (RemoteBackupInfo& info : s3_page_backups(fresh, prefix, other_files))
      backups.push_back(std::move(info));
    // The flag decides, not the token: a token sent with a final page is ignored.
    if (!page->is_truncated) break;
    if (page->next_continuation_token && !tokens.insert(*page->next_continuation_token).second)
      return listing_failed("the listing sent a continuation token it had sent before");
    // Stops a service that ignores "start-after": page 1 lists "a" and "b" and is truncated
    // without a token, the next request asks for what follows "b", and "a" and "b" come back.
    // Nothing is new, so the listing fails at page 2 instead of looping.
    if (fresh.objects.empty())
      return listing_failed("page " + std::to_string(page_number + 1) +
                            " of the listing says more follows but adds no key it had not listed");
    if (page->next_continuation_token) {
      token = std::move(page->next_continuation_token);
      // Only one of the two positions is sent: the token replaces an earlier "start-after", as the
      // branch below does the other way round.
      start_after.reset();
    } else {
      // Truncated without a token: on after the page's last key.
      token.reset();
      start_after = std::move(greatest);
    }
  }
  return backups;
}

}  // namespace

Result<std::vector<RemoteBackupInfo>> s3_list_backup_objects(
    const S3BackupClient& client, std::vector<std::string>* other_files) {
  auto backups =
      TRY(list_backups_under(client, normalized_s3_prefix(client.config().prefix), other_files));
  // Pages arrive in the service's key order, so the final order is set here, once all are in.
  sort_remote_backups(backups);
  return backups;
}

Result<std::optional<RemoteBackupInfo>> s3_find_backup_object(const S3BackupClient& client,
                                                              std::string_view file_name) {
  const auto backups =
      TRY(list_backups_under(client, s3_object_key(client.config().prefix, file_name)));
  // A prefix query also matches longer keys: asking for "a.zip" may list "a.zip.old" as well, so
  // the name is compared in full.
  for (const RemoteBackupInfo& backup : backups)
    if (backup.file_name == file_name) return backup;
  return std::nullopt;
}

// Three answers: no value when the service says 404, -1 when the object is there but its length is
// missing or unreadable, otherwise its size. Callers must not take -1 for a size.
Result<std::optional<std::int64_t>> s3_object_size(const S3BackupClient& client,
                                                   std::string_view file_name) {
  Call call;
  call.operation = "look-up";
  call.method = "HEAD";
  call.object = true;
  call.key = s3_object_key(client.config().prefix, file_name);
  auto done = run_call(client.state(), call);
  if (!done) {
    if (call.status == 404) return std::nullopt;
    return std::unexpected(std::move(done).error());
  }
  std::int64_t size = -1;
  if (call.content_length) {
    const std::string_view text = trim_white_space(*call.content_length);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number: "12x" stops from_chars before the end and leaves -1, as
    // does a negative value.
    if (error == std::errc() && end == text.data() + text.size() && value >= 0) size = value;
  }
  return std::optional<std::int64_t>(size);
}

namespace {

// The PutObject, and the status of its last answer.
Result<void> upload_object(const S3BackupClient& client, const std::filesystem::path& file,
                           std::string_view file_name, bool only_if_absent, int* status) {
  {
    // A trial opening, so that a missing or unreadable file is reported with the system's reason
    // before any hashing. The upload itself opens the file again by its path.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(CoreError::gateway("Failed to read file for S3 upload: " +
                                                base::process::os_error_text(errno)));
    }
    ::close(fd);
  }
  // Reads the whole file once before it is sent. The hash is part of the signature, so the file
  // must not change until the upload ends, or the service refuses the body.
  auto hash = aws::sha256_file_hex(file.string());
  if (!hash) {
    return std::unexpected(
        CoreError::gateway("Failed to read file for S3 upload: " + hash.error()));
  }
  Call call;
  call.operation = "upload";
  call.method = "PUT";
  call.object = true;
  call.key = s3_object_key(client.config().prefix, file_name);
  call.body_file = file.string();
  call.payload_hash = std::move(*hash);
  call.only_if_absent = only_if_absent;
  Result<void> done = run_call(client.state(), call);
  // Set on failure as well, because the caller needs it there: 412 for a name that is taken, 501
  // for a service without conditional writes, 0 when no answer came.
  if (status != nullptr) *status = call.status;
  return done;
}

}  // namespace

// With `only_if_absent`, a 412 does not prove that someone else wrote the object: an earlier
// attempt of this same call may have stored it before its answer was lost.
Result<void> s3_upload_backup_object(const S3BackupClient& client,
                                     const std::filesystem::path& file, std::string_view file_name,
                                     bool only_if_absent, int* status) {
  return upload_object(client, file, file_name, only_if_absent, status);
}

// The query covers just the keys that begin with the bundle's marker prefix. The backups found are
// dropped; the result is what s3_page_backups put among the other files.
Result<std::vector<std::string>> s3_marker_names(const S3BackupClient& client,
                                                 std::string_view bundle) {
  std::vector<std::string> others;
  TRY(list_backups_under(
      client, s3_object_key(client.config().prefix, remote_upload_marker_prefix(bundle)), &others));
  return others;
}

// Writes from the descriptor's current position and leaves it open for the caller. After a failure
// it may hold the first part of the object, so its content counts only when this succeeds.
Result<void> s3_download_backup_object(const S3BackupClient& client, std::string_view file_name,
                                       int fd) {
  Call call;
  call.operation = "download";
  call.method = "GET";
  call.object = true;
  call.key = s3_object_key(client.config().prefix, file_name);
  call.mode = BodyMode::ToFile;
  call.fd = fd;
  return run_call(client.state(), call);
}

// S3 answers the deletion of a missing key with success, so repeating a delete there does no harm.
// A service that answers 404 instead makes this return an error.
Result<void> s3_delete_backup_object(const S3BackupClient& client, std::string_view file_name) {
  Call call;
  call.operation = "delete";
  call.method = "DELETE";
  call.object = true;
  call.key = s3_object_key(client.config().prefix, file_name);
  return run_call(client.state(), call);
}

// Gives the word shown in brackets in the network text of describe_s3_error; nothing is decided by
// it.
std::string s3_network_kind(http::HttpError::Kind kind) {
  switch (kind) {
    case http::HttpError::Kind::Timeout:
      return "timeout";
    case http::HttpError::Kind::Connect:
    case http::HttpError::Kind::Transport:
      return "I/O";
    case http::HttpError::Kind::InvalidRequest:
    case http::HttpError::Kind::Refused:
      return "request";
    default:
      return "transport";
  }
}

// Joins from the outermost text to the cause: "the upload stalled" and "timeout" become "the
// upload stalled: timeout".
std::string format_error_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& text : chain) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

std::string describe_s3_error(std::string_view operation, const S3Failure& failure) {
  const std::string context = "S3 " + std::string(operation) + " failed";
  const std::string details = format_error_chain(failure.chain);
  switch (failure.kind) {
    case S3Failure::Kind::TimedOut:
      return context + ": request timed out. Details: " + details;
    case S3Failure::Kind::Network:
      return context + ": network request failed (" + failure.network_kind +
             "). Check S3 endpoint, proxy, DNS, and network connectivity. Details: " + details;
    case S3Failure::Kind::Service: {
      // A message of blanks counts as missing, so the text does not end in an empty part: code
      // "NoSuchBucket" with message " " gives "S3 upload failed: NoSuchBucket". Without either,
      // the HTTP status stands in, and the chain comes last.
      const bool has_message = failure.message && !trim_white_space(*failure.message).empty();
      if (failure.code && has_message)
        return context + ": " + *failure.code + ": " + *failure.message;
      if (failure.code) return context + ": " + *failure.code;
      if (has_message) return context + ": " + *failure.message;
      if (!trim_white_space(failure.own_text).empty()) return context + ": " + failure.own_text;
      return context + ": " + details;
    }
    case S3Failure::Kind::Other:
      break;
  }
  return context + ": " + details;
}

}  // namespace tarsk::core
