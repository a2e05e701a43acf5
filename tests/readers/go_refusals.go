// What Go's other x509 parsers make of the key files as written: go run go_refusals.go
// <public key file> <private key file> prints each parser's error, or "read" where it takes
// the file's data.
package main

import (
	"crypto/x509"
	"encoding/pem"
	"fmt"
	"log"
	"os"
)

func der(path string) []byte {
	text, err := os.ReadFile(path)
	if err != nil {
		log.Fatal(err)
	}
	block, _ := pem.Decode(text)
	if block == nil {
		log.Fatalf("%s: no PEM block", path)
	}
	return block.Bytes
}

func say(parser string, err error) {
	if err != nil {
		fmt.Printf("%s: %v\n", parser, err)
	} else {
		fmt.Printf("%s: read\n", parser)
	}
}

func main() {
	_, err := x509.ParsePKCS1PublicKey(der(os.Args[1]))
	say("ParsePKCS1PublicKey", err)
	_, err = x509.ParsePKCS8PrivateKey(der(os.Args[2]))
	say("ParsePKCS8PrivateKey", err)
}
