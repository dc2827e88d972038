// The signer against the examples that AWS publishes for S3 header signing.
#include "s3/sigv4.hpp"

#include <gtest/gtest.h>

namespace {

using namespace varnel_core::s3::sigv4;

const Keys AWS_KEYS{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const std::string DATE = "20130524T000000Z";
const std::string HOST = "examplebucket.s3.amazonaws.com";

Request get(const std::string& path, Pairs query, Pairs extra = {}) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.query = std::move(query);
  r.payload_hash = std::string(EMPTY_PAYLOAD_HASH);
  r.headers = {{"host", HOST}, {"x-amz-content-sha256", r.payload_hash}, {"x-amz-date", DATE}};
  for (auto& h : extra) r.headers.push_back(h);
  return r;
}

TEST(Sigv4, GetObjectWithRange) {
  const Request r = get("/test.txt", {}, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(canonical_request(r),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(signature(r, AWS_KEYS, "us-east-1", DATE),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(authorization(r, AWS_KEYS, "us-east-1", DATE),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(Sigv4, PutObjectWithSignedPayload) {
  Request r;
  r.method = "PUT";
  r.path = uri_encode("/test$file.text", true);
  r.payload_hash = sha256_hex("Welcome to Amazon S3.");
  r.headers = {{"Host", HOST},
               {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
               {"x-amz-date", DATE},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
               {"x-amz-content-sha256", r.payload_hash}};
  EXPECT_EQ(r.path, "/test%24file.text");
  EXPECT_EQ(r.payload_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(signature(r, AWS_KEYS, "us-east-1", DATE),
            "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(Sigv4, GetBucketSubresource) {
  const Request r = get("/", {{"lifecycle", ""}});
  EXPECT_EQ(signature(r, AWS_KEYS, "us-east-1", DATE),
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

TEST(Sigv4, ListObjectsWithUnsortedQuery) {
  // Given out of order: the canonical query sorts it.
  const Request r = get("/", {{"prefix", "J"}, {"max-keys", "2"}});
  EXPECT_EQ(canonical_query(r.query), "max-keys=2&prefix=J");
  EXPECT_EQ(signature(r, AWS_KEYS, "us-east-1", DATE),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(Sigv4, EncodingAndDate) {
  EXPECT_EQ(uri_encode("a b/c~d_e.f-g+h=i&j*", false), "a%20b%2Fc~d_e.f-g%2Bh%3Di%26j%2A");
  EXPECT_EQ(uri_encode("docs/\xc3\xa9t\xc3\xa9 1.txt", true), "docs/%C3%A9t%C3%A9%201.txt");
  EXPECT_EQ(canonical_query({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(canonical_query({{"prefix", "a/b c"}, {"delimiter", "/"}, {"list-type", "2"}}),
            "delimiter=%2F&list-type=2&prefix=a%2Fb%20c");
  EXPECT_EQ(amz_date(1369353600), DATE);
}

}  // namespace
