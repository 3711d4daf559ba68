"""The SigV4 check the loopback fakes put in front of what they serve.

`signature_problem` recomputes a request's signature with botocore from the
headers the request says it signed, and gives what is wrong with it, or
None when it is right.
"""

from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def signature_problem(handler, *, access_key, secret, region, service, signer_class, url,
                      body=None, required=("host", "x-amz-date"), token=None,
                      check_token=False):
    """handler: the BaseHTTPRequestHandler of the request.

    With check_token, the request must carry exactly `token` (signed), or no
    token when it is None; otherwise the token it carries is used as it is.
    """
    headers = handler.headers
    authorization = headers.get("Authorization", "")
    prefix = "AWS4-HMAC-SHA256 "
    if not authorization.startswith(prefix):
        return "no SigV4 authorization"
    fields = dict(part.strip().split("=", 1) for part in authorization[len(prefix):].split(","))
    key, date, scope_region, scope_service, terminator = fields["Credential"].split("/")
    if (key, scope_region, scope_service, terminator) != (access_key, region, service,
                                                           "aws4_request"):
        return "wrong credential scope " + fields["Credential"]
    signed = fields["SignedHeaders"].split(";")
    for needed in required:
        if needed not in signed:
            return needed + " must be signed"
    if check_token:
        if token is not None and ("x-amz-security-token" not in signed
                                  or headers.get("X-Amz-Security-Token") != token):
            return "session token missing"
        if token is None and "X-Amz-Security-Token" in headers:
            return "unexpected session token"
    else:
        token = headers.get("X-Amz-Security-Token")
    amz_date = headers.get("X-Amz-Date", "")
    if amz_date[:8] != date:
        return "date mismatch"
    request = AWSRequest(method=handler.command, url=url,
                         headers={name: headers.get(name) for name in signed}, data=body)
    request.context["timestamp"] = amz_date
    signer = signer_class(Credentials(access_key, secret, token), service, region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if expected != fields["Signature"]:
        return ("The request signature we calculated does not match the signature you "
                "provided. Canonical request:\n" + canonical)
    return None
