// The Go reference of the HTTP benchmark: settings routes as a Go service
// serves them (the list of units and of categories, the create of a
// unit), with gin and the official Go MongoDB driver, on the same store as
// ours. It
// answers the same envelope {"errorNo","result","errorDesc"}, checks the
// same HS256 bearer token (refused with errorNo 401) and pages as ours
// does: a find with limit and skip, and a count of the matching documents.
//
//	tolva-gin-ref -listen 127.0.0.1:PORT -mongo DSN -key SIGNING-KEY
//
// It prints "listening" once it serves.
package main

import (
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"strconv"
	"strings"
	"time"

	"github.com/gin-gonic/gin"
	"github.com/golang-jwt/jwt/v5"
	"go.mongodb.org/mongo-driver/bson"
	"go.mongodb.org/mongo-driver/bson/primitive"
	"go.mongodb.org/mongo-driver/mongo"
	"go.mongodb.org/mongo-driver/mongo/options"
	"go.mongodb.org/mongo-driver/x/mongo/driver/connstring"
)

type envelope struct {
	ErrorNo   int    `json:"errorNo"`
	Result    any    `json:"result"`
	ErrorDesc string `json:"errorDesc"`
}

type page struct {
	List  []bson.M `json:"list"`
	Total int64    `json:"total"`
	Page  int64    `json:"page"`
	Size  int64    `json:"size"`
}

type unit struct {
	Id         primitive.ObjectID `bson:"_id,omitempty" json:"_id"`
	Name       string             `bson:"name,omitempty" json:"name"`
	CreateTime time.Time          `bson:"createTime,omitempty" json:"createTime"`
}

func fail(c *gin.Context, no int, desc string) {
	c.JSON(http.StatusOK, envelope{ErrorNo: no, ErrorDesc: desc})
}

// requireToken refuses a request without a valid HS256 bearer token.
func requireToken(key []byte) gin.HandlerFunc {
	return func(c *gin.Context) {
		text := strings.TrimPrefix(c.GetHeader("Authorization"), "Bearer ")
		if text == "" {
			text = c.Query("token")
		}
		if text == "" {
			fail(c, 401, "token contains an invalid number of segments")
			c.Abort()
			return
		}
		claims := jwt.MapClaims{}
		_, err := jwt.ParseWithClaims(text, claims, func(*jwt.Token) (any, error) { return key, nil },
			jwt.WithValidMethods([]string{"HS256"}))
		if err != nil {
			fail(c, 401, err.Error())
			c.Abort()
			return
		}
		c.Set("claims", claims)
		c.Next()
	}
}

// listOf answers a page of the collection: the documents as stored, and
// the count of all that match.
func listOf(coll *mongo.Collection) gin.HandlerFunc {
	return func(c *gin.Context) {
		pageNo, _ := strconv.ParseInt(c.Query("page"), 10, 64)
		size, _ := strconv.ParseInt(c.Query("size"), 10, 64)
		filter := bson.M{}
		if q := c.Query("query"); q != "" {
			if err := json.Unmarshal([]byte(q), &filter); err != nil {
				filter = bson.M{}
			}
		}
		opts := options.Find()
		if size > 0 {
			opts.SetLimit(size).SetSkip(size * (pageNo - 1))
		}
		cur, err := coll.Find(c, filter, opts)
		if err != nil {
			fail(c, 500, err.Error())
			return
		}
		list := []bson.M{}
		if err := cur.All(c, &list); err != nil {
			fail(c, 500, err.Error())
			return
		}
		total, err := coll.CountDocuments(c, filter)
		if err != nil {
			fail(c, 500, err.Error())
			return
		}
		c.JSON(http.StatusOK, envelope{ErrorNo: 200, Result: page{list, total, pageNo, size}})
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to serve on")
	dsn := flag.String("mongo", "", "MongoDB DSN naming the database")
	key := flag.String("key", "", "token signing key")
	flag.Parse()

	ctx := context.Background()
	cs, err := connstring.ParseAndValidate(*dsn)
	if err != nil {
		log.Fatal(err)
	}
	client, err := mongo.Connect(ctx, options.Client().ApplyURI(*dsn))
	if err != nil {
		log.Fatal(err)
	}
	units := client.Database(cs.Database).Collection("units")

	gin.SetMode(gin.ReleaseMode)
	r := gin.Default()
	api := r.Group("/tolva", requireToken([]byte(*key)))
	api.GET("/units/list", listOf(units))
	api.GET("/cates/list", listOf(client.Database(cs.Database).Collection("cates")))
	api.POST("/units/create", func(c *gin.Context) {
		var u unit
		if err := c.ShouldBindJSON(&u); err != nil {
			fail(c, 500, "参数错误")
			return
		}
		u.Id = primitive.NilObjectID
		u.CreateTime = time.Now()
		res, err := units.InsertOne(c, u)
		if err != nil {
			fail(c, 500, err.Error())
			return
		}
		c.JSON(http.StatusOK, envelope{ErrorNo: 200, Result: res.InsertedID.(primitive.ObjectID).Hex()})
	})

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening on %s\n", ln.Addr())
	log.Fatal(http.Serve(ln, r))
}
